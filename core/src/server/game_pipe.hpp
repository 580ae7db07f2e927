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

#include <asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "server/connection.hpp"

namespace qorvex::server {

// Bytes held per direction; bulk traffic moves in pieces of up to this size:
// toward the game the records of one read of the tablet's socket, toward the
// tablet one piece of the game's stream in records sent with one write.
inline constexpr std::size_t kPipeBufferSize = 64 * 1024;

// How long the game's service may take to accept before the tablet is told
// "game-off".
inline constexpr std::chrono::seconds kGameConnectTimeout{2};

// The error of a write that took no bytes while copying (handing over the
// bytes that came with the tablet's first line fails with kWriteAllZeroText).
inline constexpr std::string_view kCopyWriteZeroText = "write zero byte into writer";

}  // namespace qorvex::server
