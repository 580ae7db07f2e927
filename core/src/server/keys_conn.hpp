#pragma once
// The loop of a connection of role "keys" (serve_keys, declared in
// server/connection.hpp) and its writer task. Every frame to the tablet goes
// through one bounded queue to the writer, so a tablet that stops reading
// makes the connection stop reading requests instead of buffering without
// limit.

#include <asio/awaitable.hpp>

#include "common/frame_queue.hpp"
#include "server/connection.hpp"

namespace qorvex::server {

// Writes each queued frame whole to the stream until the queue ends or a
// write fails. A failure is dropped: the next send into the queue fails, and
// that ends the connection.
asio::awaitable<void> frame_writer(FrameReceiver frames, TlsStream& stream);

}  // namespace qorvex::server
