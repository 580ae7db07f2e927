#pragma once
// One tablet connection: the TLS stream over the accepted socket and the
// buffered frame reader over it, and the steps a connection goes through.
//
// Every task of one connection (the connection task itself, for role "keys"
// its frame writer, for role "game" both directions of the pipe) runs on the
// connection's own executor, with which the socket is made: one worker thread
// of the runtime (common/runtime.hpp), or a strand where the service runs on
// a context shared by several threads. So one read and one write may be in
// flight on the TLS stream at the same time without a lock, and the reader's
// buffered bytes are never touched from two threads.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "common/io_error.hpp"
#include "proto/frame_reader.hpp"
#include "proto/messages.hpp"
#include "server/state.hpp"
#include "tls/tls_stream.hpp"

namespace qorvex::server {

using TlsStream = tls::TlsStream;
// The reader refers to the connection's TLS stream, which lives as long as the
// connection task; bytes that came behind a line wait in its buffer.
using FrameReader = proto::BufferedReader<TlsStream&>;

inline constexpr std::size_t kMaxRegisteredTablets = 16;

// Accepts connections for the life of the process (never returns).
asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener);

// Runs serve_tablet to its end and logs an error ending as "{peer}: {error}".
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<ServerState> state);

// TLS handshake, hello, proof, and the hand-over to the role.
asio::awaitable<IoResult<void>> serve_tablet(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                             std::shared_ptr<ServerState> state);

// Role "keys": requests, status and key-watch reports, until the first of
// them ends. `stream` is what `reader` refers to; both stay alive until the
// call returns. The frame writer writes to `stream`.
asio::awaitable<IoResult<void>> serve_keys(std::shared_ptr<ServerState> state, FrameReader& reader, TlsStream& stream,
                                           std::string device);

// Role "game": a byte pipe between the tablet and the game's local service.
// Forwards the reader's unread bytes first.
asio::awaitable<IoResult<void>> serve_game(std::shared_ptr<ServerState> state, FrameReader& reader, TlsStream& stream,
                                           std::string device);

// The error text of a whole write (a frame, or bytes handed on) that the
// stream took no bytes of.
inline constexpr std::string_view kWriteAllZeroText = "failed to write whole buffer";

// Every byte, or the error: partial writes go on, an interrupted one is tried
// again, one that takes nothing fails with kind WriteZero and `zero_text`.
template <class Stream>
asio::awaitable<IoResult<void>> write_all(Stream& to, const char* data, std::size_t size,
                                          std::string_view zero_text = kWriteAllZeroText) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    while (size > 0) {
        auto [ec, n] = co_await to.async_write_some(asio::buffer(data, size), tuple);
        if (ec == asio::error::interrupted && n == 0) continue;
        if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        if (n == 0) co_return std::unexpected(IoError(ErrorKind::WriteZero, std::string(zero_text)));
        data += n;
        size -= n;
    }
    co_return IoResult<void>{};
}

// Encodes one message and writes the frame whole, straight to the stream.
// g++ 12 destroys some temporaries of a co_await expression twice: callers
// pass a named message.
asio::awaitable<IoResult<void>> write_frame(TlsStream& stream, const proto::Down& message);

// The peer address as log lines write it: "192.168.1.20:51234".
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace qorvex::server
