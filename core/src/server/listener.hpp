#pragma once
// The service's front door: accepting tablets on the listener and giving each
// admitted connection a task of its own on an executor of its own (a worker
// of the runtime). The entry points are declared in server/connection.hpp;
// this header holds what the loop is tuned by.

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/state.hpp"
#include "server/tablet_conn.hpp"

namespace qorvex::server {

// After a failed accept, so that a lasting failure (no file descriptors left)
// does not spin the loop.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{200};
// Connections taken from the listener at one wake-up before the loop lets the
// other tasks of its worker run.
inline constexpr std::size_t kAcceptBatch = 64;
// After a wake-up that brought only refusals: a tablet's connect waits at most
// this long in the listener's queue, which holds far more than a stranger
// opens in it.
inline constexpr std::chrono::microseconds kRefusalPause{250};

// accept_loop and connection_task with other connection deadlines and
// limits on unproven connections (tests shorten and narrow them).
asio::awaitable<void> accept_loop_with(std::shared_ptr<ServerState> state, asio::ip::tcp::acceptor listener,
                                       TabletDeadlines deadlines, UnprovenLimits limits = {});
asio::awaitable<void> connection_task_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<ServerState> state, TabletDeadlines deadlines,
                                           UnprovenPlace place);

}  // namespace qorvex::server
