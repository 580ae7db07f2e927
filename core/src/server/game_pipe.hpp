#pragma once
// The pipe of a "game" connection: after "ready", the tablet's TLS stream and
// a TCP connection to the game's local service on 127.0.0.1 carry each
// other's bytes unchanged until both sides have closed, one fails, or a new
// pairing code is made. serve_game itself is declared in connection.hpp.
//
// Each direction closes on its own: when one side ends its sending, the other
// side's sending is shut down and the opposite direction goes on. Toward the
// tablet that means our TLS close alert, sent without waiting for the
// tablet's, then a TCP shutdown of sending.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "server/connection.hpp"

namespace qorvex::server {

// Bytes held per direction; bulk traffic moves in pieces of up to this size.
inline constexpr std::size_t kPipeBufferSize = 8192;

// How long the game's service may take to accept before the tablet is told
// "game-off".
inline constexpr std::chrono::seconds kGameConnectTimeout{2};

// The error of a write that took no bytes while copying (handing over the
// bytes that came with the tablet's first line fails with kWriteAllZeroText).
inline constexpr std::string_view kCopyWriteZeroText = "write zero byte into writer";

// Sends our TLS close alert and returns once it was written to the socket,
// without waiting for the peer's alert (asio's async_shutdown waits for it,
// and would take the peer's later data as an error). Reading goes on working
// afterwards; writing application data does not. Must run on the stream's
// executor, with no other write of ours in flight on the stream; a read may be
// in flight.
asio::awaitable<std::error_code> send_close_notify(TlsStream& stream);

}  // namespace qorvex::server
