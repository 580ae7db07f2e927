#pragma once
// One tablet connection up to its role: the TLS handshake, the "hello"
// challenge, the check of the tablet's proof, and the hand-over to the keys
// loop or the game pipe. serve_tablet (server/connection.hpp) runs it with the
// deadlines below.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/io_error.hpp"
#include "server/state.hpp"

namespace qorvex::server {

struct TabletDeadlines {
    // From the start of the connection's task to a finished TLS handshake.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);
    // From the written "hello" to the tablet's first complete line.
    std::chrono::steady_clock::duration first_frame = std::chrono::seconds(5);
};

// The length of a connection's challenge, before base64url.
inline constexpr std::size_t kNonceBytes = 16;

// serve_tablet with other deadlines (tests shorten them).
asio::awaitable<IoResult<void>> serve_tablet_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<ServerState> state, TabletDeadlines deadlines);

}  // namespace qorvex::server
