/*
 * Turns the earliest entry in OpenSSL's error queue into an IoError, then empties the queue.
 */
#include "common/openssl_util.hpp"

#include <openssl/err.h>

namespace qorvex {

IoError take_openssl_error(std::string_view what) {
    std::string text(what);
    // Peeking leaves the entry queued; the call below removes it.
    if (unsigned long code = ERR_peek_error(); code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) {
            text += ": ";
            text += reason;
        }
    }
    ERR_clear_error();
    return IoError(ErrorKind::Other, std::move(text));
}

}  // namespace qorvex
