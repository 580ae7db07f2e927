#include "server/tablet_conn.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/base64url.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "host/identity.hpp"
#include "host/pc_name.hpp"
#include "proto/frame_reader.hpp"
#include "proto/messages.hpp"
#include "server/auth_proof.hpp"
#include "server/connection.hpp"

namespace qorvex::server {

namespace {

using asio::experimental::awaitable_operators::operator||;
using SteadyClock = std::chrono::steady_clock;

// Writes a refusal; the connection then ends with `result`, or with the
// write's error when the refusal could not be written.
asio::awaitable<IoResult<void>> deny(TlsStream& stream, const std::string& why, const IoResult<void>& result) {
    const proto::Down denied = proto::down::Denied{why};
    IoResult<void> written = co_await write_frame(stream, denied);
    if (!written) co_return written;
    co_return result;
}

// The handshake's own error, or none when it finished.
asio::awaitable<std::error_code> handshake(TlsStream& stream) {
    std::error_code ec;
    co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// A deadline fires early only for a connection that gave way to a newcomer.
IoError deadline_error(const UnprovenPlace& place, const char* timed_out) {
    return place.evicted() ? evicted_error() : IoError(ErrorKind::Other, timed_out);
}

// Until the peer has sent something (or closed): an unproven connection that
// stays silent costs its socket and this frame, no TLS session or buffer.
asio::awaitable<void> readable(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ignored));
}

IoError handshake_error(const std::error_code& ec) {
    // A peer that goes away mid-handshake shows as a truncated stream (the TLS
    // layer saw no close alert) or as a plain end of stream.
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
        return IoError(ErrorKind::UnexpectedEof, "tls handshake eof");
    }
    return IoError::from_error_code(ec);
}

}  // namespace

asio::awaitable<IoResult<void>> serve_tablet(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                             std::shared_ptr<ServerState> state) {
    UnprovenPlace no_place;
    co_return co_await serve_tablet_with(std::move(socket), peer, std::move(state), TabletDeadlines{}, no_place);
}

asio::awaitable<IoResult<void>> serve_tablet_with(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<ServerState> state, TabletDeadlines deadlines,
                                                  UnprovenPlace& place) {
    const SteadyClock::time_point started = SteadyClock::now();
    const SteadyClock::time_point handshake_by = started + deadlines.handshake;
    if ((co_await (readable(socket) || place.wait_until(handshake_by))).index() == 1) {
        co_return std::unexpected(deadline_error(place, "TLS timed out"));
    }
    // Its first bytes are here: from now on it gives way only after those
    // that still have sent nothing.
    place.progressed();
    // Dropped without a close alert whichever way this ends: destroying the
    // stream just closes the socket.
    TlsStream stream(std::move(socket), state->tls->native_handle(), tls::Side::Server);

    auto shaken = co_await (handshake(stream) || place.wait_until(handshake_by));
    if (shaken.index() == 1) co_return std::unexpected(deadline_error(place, "TLS timed out"));
    if (const std::error_code ec = std::get<0>(shaken)) co_return std::unexpected(handshake_error(ec));

    FrameReader reader(stream);

    auto nonce_bytes = host::random_bytes(kNonceBytes);
    if (!nonce_bytes) co_return std::unexpected(nonce_bytes.error());
    const std::string nonce = base64url_encode(*nonce_bytes);

    // The proof is checked against this copy, whatever a new pairing code
    // does to the identity meanwhile.
    std::string id;
    std::array<std::uint8_t, 32> key{};
    {
        std::shared_lock lock(state->identity_mutex);
        id = state->identity.id;
        key = state->identity.key;
    }

    std::string name = state->settings.name.empty() ? host::pc_name() : state->settings.name;
    const proto::Down hello = proto::down::Hello{1, std::move(id), std::move(name), nonce};
    if (IoResult<void> written = co_await write_frame(stream, hello); !written) co_return written;

    const SteadyClock::time_point answer_by = SteadyClock::now() + deadlines.first_frame;
    auto first = co_await (proto::read_frame(reader) || place.wait_until(answer_by));
    if (first.index() == 1) co_return std::unexpected(deadline_error(place, "no answer to hello"));
    proto::FrameResult& frame = std::get<0>(first);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return IoResult<void>{};  // closed cleanly before a line began

    auto decoded = proto::decode_up(**frame);
    auto* auth = decoded ? std::get_if<proto::up::Auth>(&*decoded) : nullptr;
    if (auth == nullptr) {
        const std::string why = "auth";
        const IoResult<void> ending = std::unexpected(IoError(ErrorKind::Other, "no auth frame"));
        co_return co_await deny(stream, why, ending);
    }
    if (!verify_auth_proof(key, auth->role, nonce, auth->mac)) {
        const std::string why = "pair";
        const IoResult<void> ending = std::unexpected(IoError(ErrorKind::Other, "wrong pair key"));
        co_return co_await deny(stream, why, ending);
    }

    place.proved();

    std::string device = proto::clean_device_name(auth->device);
    // The device name and the role are the tablet's own texts: escaped, so
    // they cannot forge log lines.
    log::get("qorvex_core::server")
        ->info("{}: {} connected ({})", peer_text(peer), log::escape(device), log::escape(auth->role));

    if (auth->role == "keys") co_return co_await serve_keys(std::move(state), reader, stream, std::move(device));
    if (auth->role == "game") co_return co_await serve_game(std::move(state), reader, stream, std::move(device));
    const std::string why = "role";
    const IoResult<void> ending{};
    co_return co_await deny(stream, why, ending);
}

}  // namespace qorvex::server
