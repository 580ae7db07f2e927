/*
 * Fills a vector of `count` bytes from OpenSSL's generator in chunks, because RAND_bytes takes an
 * int length. A zero count returns an empty vector, and the first failed chunk returns the OpenSSL
 * error instead.
 */
#include <algorithm>
#include <limits>

#include <openssl/rand.h>

#include "common/openssl_util.hpp"
#include "host/identity.hpp"

namespace qorvex::host {

IoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        // Each chunk is capped at INT_MAX bytes, so the cast to int never overflows.
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, std::numeric_limits<int>::max()));
        if (RAND_bytes(bytes.data() + done, chunk) != 1) {
            return std::unexpected(take_openssl_error("the random generator failed"));
        }
        done += static_cast<std::size_t>(chunk);
    }
    return bytes;
}

}  // namespace qorvex::host
