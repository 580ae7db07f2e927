#pragma once
// One tablet connection up to its role: the TLS handshake, the "hello"
// challenge, the check of the tablet's proof, and the hand-over to the keys
// loop or the game pipe. serve_tablet (server/connection.hpp) runs it with the
// deadlines below.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/io_error.hpp"
#include "server/socket_options.hpp"
#include "server/state.hpp"
#include "server/unproven_place.hpp"

namespace qorvex::server {

struct TabletDeadlines {
    // From the start of the connection's task to a finished TLS handshake.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);
    // From the written "hello" to the tablet's first complete line.
    std::chrono::steady_clock::duration first_frame = std::chrono::seconds(5);
    // How long a registered tablet may vanish without a word (set by the
    // accept loop on every admitted connection).
    KeepAlive keep_alive{};
};

// The length of a connection's challenge, before base64url.
inline constexpr std::size_t kNonceBytes = 16;

// serve_tablet with other deadlines (tests shorten them) and the connection's
// unproven place, given back once the proof is good.
asio::awaitable<IoResult<void>> serve_tablet_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<ServerState> state, TabletDeadlines deadlines,
                                                  UnprovenPlace& place);

}  // namespace qorvex::server
