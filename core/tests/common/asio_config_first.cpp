// Deliberately includes asio's configuration before any standard header, as
// the file that compiles asio does: what asio decides here must match what it
// decides in files that include a standard header first.
#include <asio/detail/config.hpp>

namespace qorvex::test {

bool asio_aligned_alloc_when_asio_comes_first() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

}  // namespace qorvex::test
