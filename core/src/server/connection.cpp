/*
 * Encodes one downward message and writes the whole frame straight to the tablet's TLS stream.
 */
#include "server/connection.hpp"

namespace qorvex::server {

asio::awaitable<IoResult<void>> write_frame(TlsStream& stream, const proto::Down& message) {
    // Kept in a named local so its bytes outlive the awaited write.
    const std::string frame = proto::encode_frame(message);
    co_return co_await write_all(stream, frame.data(), frame.size());
}

}  // namespace qorvex::server
