#include "server/memory_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qorvex::server {

void return_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace qorvex::server
