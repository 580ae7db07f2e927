#pragma once
// Giving freed memory back to the system. glibc keeps what the worker threads
// freed in its arenas for reuse: after a burst of connections from strangers
// the process would stay at its peak size for good.

#include <cstddef>

namespace qorvex::server {

// Tells the allocator to return its free memory to the system (malloc_trim on
// glibc; nothing where the allocator does it by itself).
void return_free_memory();

// Places of unproven connections given back before memory is returned, once
// none are taken any more.
inline constexpr std::size_t kReturnMemoryAfter = 32;

}  // namespace qorvex::server
