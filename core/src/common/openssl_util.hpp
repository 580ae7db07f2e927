#pragma once
// Small pieces shared by the code that talks to OpenSSL directly.
//
// OpenSSL keeps its errors in a per-thread queue. Whoever sees a failure takes
// the text out and empties the queue, so that a stale entry never turns up as
// the cause of a later, unrelated TLS operation on the same thread.

#include <memory>
#include <string_view>

#include "common/io_error.hpp"

namespace qorvex {

// The reason of the earliest queued OpenSSL error ("what" when the queue holds
// none), as an error of kind Other; the queue is emptied.
IoError take_openssl_error(std::string_view what);

// An OpenSSL object freed by its own free function, e.g.
// Owned<X509, X509_free>.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace qorvex
