// The one translation unit that compiles asio and its SSL part; every other
// file includes asio's headers with ASIO_SEPARATE_COMPILATION set.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
