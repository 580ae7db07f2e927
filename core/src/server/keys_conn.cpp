#include "server/keys_conn.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/frame_reader.hpp"
#include "proto/messages.hpp"
#include "server/press.hpp"

namespace qorvex::server {

namespace {

using asio::experimental::awaitable_operators::operator||;

// Activity A: every request line gets exactly one ack, queued before the
// next line is read, so acks leave in the order of the requests. `holds`
// outlives it: the connection's end reads it.
asio::awaitable<IoResult<void>> request_reader(ServerState& state, std::uint64_t conn, FrameReader& reader,
                                               FrameSender frames, ConnectionHolds& holds) {
    try {
        RateBucket bucket = RateBucket::full(state.clock.now());
        for (;;) {
            proto::FrameResult frame = co_await proto::read_frame(reader);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            if (!*frame) co_return IoResult<void>{};  // the tablet closed cleanly
            auto request = proto::decode_up(**frame);
            const proto::Down answer = request ? handle_press_request(state, conn, std::move(*request), bucket, holds)
                                               : proto::Down(proto::down::Ack{0, "bad", {}});
            std::string line = proto::encode_frame(answer);
            if (!co_await frames.send(std::move(line))) co_return IoResult<void>{};
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // another activity ended first
        co_return std::unexpected(IoError::from_error_code(e.code()));
    } catch (const std::exception& e) {
        co_return std::unexpected(IoError(ErrorKind::Other, e.what()));
    }
}

// Activity B: the current status right away, then once per change; changes
// made while the queue is full collapse into the newest value.
asio::awaitable<void> status_pusher(WatchReceiver<Status> status, FrameSender frames) {
    try {
        for (;;) {
            Status now = status.get_and_update();
            const proto::Down frame =
                proto::down::Status{std::move(now.game), now.service, std::move(now.binds), now.held};
            std::string line = proto::encode_frame(frame);
            if (!co_await frames.send(std::move(line))) co_return;
            if (!co_await status.changed()) co_return;
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

// Activity C: a "saw" frame per name the key-watch reporter publishes. Names
// this connection fell too far behind on are skipped.
asio::awaitable<void> saw_forwarder(BroadcastReceiver<std::string> saw, FrameSender frames) {
    try {
        for (;;) {
            BroadcastResult<std::string> next = co_await saw.recv();
            if (std::holds_alternative<Closed>(next)) co_return;
            if (auto* action = std::get_if<std::string>(&next)) {
                const proto::Down frame = proto::down::Saw{std::move(*action)};
                std::string line = proto::encode_frame(frame);
                if (!co_await frames.send(std::move(line))) co_return;
            }
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

// Activity D: any event of the pairing-change broadcast (a new code, a lag
// notice, its end) ends the connection.
asio::awaitable<void> pairing_watcher(BroadcastReceiver<PairingChanged>& pairing) {
    try {
        co_await pairing.recv();
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

// The writer's end, awaited before the stream it writes to may go away.
struct WriterEnd {
    explicit WriterEnd(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
};

}  // namespace

asio::awaitable<void> frame_writer(FrameReceiver frames, TlsStream& stream) {
    try {
        for (;;) {
            std::optional<std::string> frame = co_await frames.receive();
            if (!frame) co_return;
            if (!co_await write_all(stream, frame->data(), frame->size())) co_return;
        }
    } catch (const std::exception&) {
        // Cancelled at the connection's end, or out of memory: either way
        // the writer stops and the receiver goes with it.
    }
}

asio::awaitable<IoResult<void>> serve_keys(std::shared_ptr<ServerState> state, FrameReader& reader, TlsStream& stream,
                                           std::string device) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    Tablet entry{std::move(device), "keys"};
    const std::uint64_t conn = state->register_tablet(std::move(entry));

    auto [sender, receiver] = make_bounded_queue<std::string>(frame_queue_capacity);
    std::optional<FrameSender> frames(std::move(sender));
    auto writer_end = std::make_shared<WriterEnd>(ex);
    asio::cancellation_signal cancel_writer;
    asio::co_spawn(ex, frame_writer(std::move(receiver), stream),
                   asio::bind_cancellation_slot(cancel_writer.slot(), [writer_end](std::exception_ptr) {
                       writer_end->done = true;
                       writer_end->timer.cancel();
                   }));

    const proto::Down ready = proto::down::Ready{"keys"};
    std::string ready_line = proto::encode_frame(ready);
    co_await frames->send(std::move(ready_line));

    WatchReceiver<Status> status = state->status.subscribe();
    BroadcastReceiver<std::string> saw = state->saw.subscribe();
    BroadcastReceiver<PairingChanged> pairing = state->pairing_changed.subscribe();

    IoResult<void> result;
    ConnectionHolds holds;
    {
        auto ended = co_await (request_reader(*state, conn, reader, *frames, holds) ||
                               status_pusher(std::move(status), *frames) || saw_forwarder(std::move(saw), *frames) ||
                               pairing_watcher(pairing));
        if (ended.index() == 0) result = std::move(std::get<0>(ended));
    }
    // The activities and their queue senders are gone with the group; this
    // one goes too, so nothing can queue a frame any more.
    frames.reset();

    // A connection that never had a press or hold taken has nothing to let
    // go of, and a tablet that reconnects in a loop sends the presser nothing.
    if (holds.sent_anything()) presser::queue_release_connection(state->presser, conn);
    state->unregister_tablet(conn);

    // The writer may be in the middle of a write to the stream, which the
    // caller destroys once this returns: stop it, then wait until it is gone.
    if (!writer_end->done) {
        cancel_writer.emit(asio::cancellation_type::terminal);
        std::error_code ignored;
        stream.socket().cancel(ignored);
        co_await writer_end->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return result;
}

}  // namespace qorvex::server
