#pragma once
// OpenSSL keeps its errors in a per-thread queue. Whoever sees a failure takes
// the text out and empties the queue, so that a stale entry never turns up as
// the cause of a later, unrelated TLS operation on the same thread.

#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace qorvex::lib {

// The reason of the earliest queued OpenSSL error ("what" when the queue holds
// none), as an error of kind Other; the queue is emptied.
IoError take_openssl_error(std::string_view what);

}  // namespace qorvex::lib
