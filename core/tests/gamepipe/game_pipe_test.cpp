// The game pipe over real TLS and TCP on loopback, all in one io_context: a
// tablet (a TLS client on the service's own stream class, which can send its
// close alert and read on), the service side as the tablet connection
// hands over to serve_game (TLS stream after the handshake, a reader that may
// already hold bytes behind the first line), and a game service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

#include "common/log.hpp"
#include "proto/frame_reader.hpp"
#include "server/connection.hpp"
#include "server/game_pipe.hpp"
#include "support/test_state.hpp"

namespace qorvex::server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Awaited operations given this token return their error code inside a tuple instead of throwing,
// so an ordinary end such as eof comes back as a value the tests can compare.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Port 0 lets the system pick a free loopback port; each listener reads its real port back from
// local_endpoint().
const tcp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);
// serve() only needs a frame to be read here and never checks the mac; it passes the device name
// "pad" to serve_game itself, which is why the registered entry reads "pad".
constexpr std::string_view kFirstLine = "{\"t\":\"auth\",\"role\":\"game\",\"mac\":\"m\",\"device\":\"pad\"}\n";

// The same seed always gives the same bytes, so a failing size or comparison can be reproduced.
// Each mt19937 output is cut to one char, so any byte value can appear, including zero and '\n'.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// What a stream gave until it ended, and how it ended.
struct Received {
    // Every byte read before the stream ended.
    std::string bytes;
    // asio::error::eof for an orderly end (a TLS close alert, or a TCP FIN on a plain socket); any
    // other code means the stream broke.
    std::error_code end;
};

// Reads in 4 KiB chunks until the first error. The count is appended before the error is checked,
// so bytes that come with a failing read are still kept.
template <class Stream>
asio::awaitable<Received> read_to_end(Stream& from) {
    Received got;
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
        got.bytes.append(chunk, n);
        if (ec) {
            got.end = ec;
            co_return got;
        }
    }
}

// async_read stops only when the buffer is full or on an error. The resize leaves the string as
// long as what arrived, so a short read shows up as a size mismatch in the caller's comparison.
// The error itself is dropped.
template <class Stream>
asio::awaitable<std::string> read_bytes(Stream& from, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(from, asio::buffer(out), kTuple);
    out.resize(got);
    co_return out;
}

// The view is not copied, so its bytes must stay alive until the write finishes. A write error is
// dropped and shows up only as bytes missing at the reader.
template <class Stream>
asio::awaitable<void> write_text(Stream& to, std::string_view bytes) {
    co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()), kTuple);
}

// The tablet's half-close: its close alert, then a TCP shutdown of sending.
asio::awaitable<std::error_code> close_sending(TlsStream& stream) {
    // Passes the error code back, so tests can EXPECT_FALSE on it to check that both the alert and
    // the shutdown succeeded.
    auto [ec] = co_await stream.async_shutdown_send(kTuple);
    co_return ec;
}

// Everything runs on one io_context driven by run() on the test thread. Before serve_one(), a test
// calls listening_game() or use_game_port(), because serve() reads the state those build.
class GamePipeTest : public ::testing::Test {
protected:
    // The tablet's side of the connection: TLS client, first line already sent.
    struct TabletClient {
        // Held by pointer so the TabletClient can be moved out of connect_tablet's coroutine.
        std::unique_ptr<TlsStream> stream;
        // read_until can pull pipe bytes in past the service's newline; they wait here until
        // read_exactly takes them.
        std::string pending;  // read behind the first line of the service

        // The service's one line ("ready" or "denied").
        asio::awaitable<std::string> read_line() {
            // n counts up to and including the '\n'. For "ready\n" followed by four pipe bytes in
            // one record, the line is returned and the four bytes stay in pending.
            auto [ec, n] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(pending), '\n', kTuple);
            if (ec) co_return "read failed: " + ec.message();
            std::string line = pending.substr(0, n);
            pending.erase(0, n);
            co_return line;
        }

        // Pipe bytes: those read behind the line first.
        asio::awaitable<std::string> read_exactly(std::size_t n) {
            // Bytes left over from read_line come first. If pending holds 4 bytes and n is 6,
            // those 4 are taken and the remaining 2 are read from the stream.
            std::string out = pending.substr(0, n);
            pending.erase(0, out.size());
            if (out.size() < n) out += co_await read_bytes(*stream, n - out.size());
            co_return out;
        }
    };

    void SetUp() override {
        tablet_listener_.open(tcp::v4());
        tablet_listener_.bind(kLoopbackAny);
        tablet_listener_.listen();
        // The tablet side here does not check the service's certificate.
        client_tls_.set_verify_mode(asio::ssl::verify_none);
    }

    // A game service that accepts.
    tcp::acceptor& listening_game() {
        // Each test calls this at most once on its fixture's acceptor; opening it a second time
        // would fail.
        game_listener_.open(tcp::v4());
        game_listener_.bind(kLoopbackAny);
        game_listener_.listen();
        // The service learns the game port only through this, so it must run before serve_one().
        use_game_port(game_listener_.local_endpoint().port());
        return game_listener_;
    }

    // Builds a fresh test state whose settings carry this game port. Everything serve() and
    // tablets() read comes from it.
    void use_game_port(std::uint16_t port) {
        test::TestStateOptions options;
        options.settings.game_port = port;
        t_ = test::make_test_state(std::move(options));
    }

    // Starts the service side for one tablet.
    void serve_one() { asio::co_spawn(strand_, serve(), asio::detached); }

    // Accepts a single tablet. Any early failure returns without setting served_, so a later
    // served() would keep polling until run()'s 30 s limit.
    asio::awaitable<void> serve() {
        tcp::socket socket(strand_);
        auto [accept_ec] = co_await tablet_listener_.async_accept(socket, kTuple);
        if (accept_ec) co_return;
        // Turns off Nagle on the service's side of the tablet socket.
        socket.set_option(tcp::no_delay(true));
        TlsStream stream(std::move(socket), t_.state->tls->native_handle(), tls::Side::Server);
        // Points at this coroutine's local stream. It is valid only while serve() is suspended
        // inside serve_game, which is when the stall test reads it.
        served_stream_ = &stream;
        auto [handshake_ec] = co_await stream.async_handshake(kTuple);
        if (handshake_ec) co_return;
        FrameReader reader(stream);
        auto first = co_await proto::read_frame(reader);
        // The outer check is the read result, the inner one the frame. Either being empty ends the
        // coroutine before the handover.
        if (!first || !*first) co_return;
        // Copied before serve_game runs, because serve_game consumes those bytes from the reader.
        buffered_at_handover_ = std::string(reader.buffered());
        // Once set, served_ tells served() and the tests that the pipe has ended and how.
        served_ = co_await serve_game(t_.state, reader, stream, "pad");
    }

    // A tablet that connects, shakes hands and sends its first line with
    // `early` behind it in the same write.
    asio::awaitable<TabletClient> connect_tablet(std::string_view early = {}) {
        TabletClient tablet{
            std::make_unique<TlsStream>(tcp::socket(io_), client_tls_.native_handle(), tls::Side::Client), {}};
        // Applied on the tablet side only.
        tablet.stream->use_large_pieces();
        co_await tablet.stream->socket().async_connect(tablet_listener_.local_endpoint(), asio::use_awaitable);
        co_await tablet.stream->async_handshake(asio::use_awaitable);
        // Named: g++ 12 may destroy a temporary argument of a coroutine twice.
        const std::string first = std::string(kFirstLine) + std::string(early);
        // The first line and `early` go out in one write, so the service's reader can hold `early`
        // already buffered at the handover; buffered_at_handover_ checks exactly that.
        co_await write_text(*tablet.stream, first);
        co_return tablet;
    }

    // Waits until serve_game has returned.
    asio::awaitable<void> served() {
        // Polls every 2 ms. serve() sets served_ from the strand on the same single thread, so the
        // flag is seen between handlers.
        asio::steady_timer timer(io_);
        while (!served_) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // Runs the test's body and the service side to their ends.
    void run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr failure;
        // The completion handler runs only when the body finishes or throws. A failed assertion
        // inside the body returns from the coroutine instead of ending the test.
        asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        // Bounds the whole exchange. It can return early if the context runs out of work, for
        // example when the service side ended and the body is still waiting.
        io_.run_for(30s);
        // done still false means the 30 s ran out with the body still suspended.
        ASSERT_TRUE(done) << "the test's exchange did not finish";
        // An exception escaping the body is rethrown here, so gtest reports it against this test.
        if (failure) std::rethrow_exception(failure);
    }

    // Takes a snapshot under tablets_mutex, as connection id to (name, role). The tests compare it
    // with Tablets{} literals.
    std::map<std::uint64_t, std::pair<std::string, std::string>> tablets() const {
        std::map<std::uint64_t, std::pair<std::string, std::string>> out;
        std::lock_guard lock(t_.state->tablets_mutex);
        for (const auto& [id, tablet] : t_.state->tablets) out[id] = {tablet.name, tablet.role};
        return out;
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    tcp::acceptor tablet_listener_{io_};
    tcp::acceptor game_listener_{io_};
    test::TestState t_;
    // Empty unless the tablet's first write carried bytes behind the line.
    std::string buffered_at_handover_;
    TlsStream* served_stream_ = nullptr;
    // Stays nullopt until serve_game returns; after that it holds success or an error with kind
    // and text.
    std::optional<IoResult<void>> served_;
};

using Tablets = std::map<std::uint64_t, std::pair<std::string, std::string>>;

// The entry is expected while bytes flow and gone once both sides have closed.
TEST_F(GamePipeTest, BytesBehindTheFirstLineReachTheGameFirstAndTheEntryStandsWhilePiping) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        // "early-bytes|" is 12 bytes and "later" is 5, so the game must read 17 bytes with the
        // early part first.
        auto tablet = co_await connect_tablet("early-bytes|");
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        EXPECT_EQ(co_await tablet.read_line(), "{\"t\":\"ready\",\"role\":\"game\"}\n");
        EXPECT_EQ(buffered_at_handover_, "early-bytes|");

        co_await write_text(*tablet.stream, "later");
        EXPECT_EQ(co_await read_bytes(game, 17), "early-bytes|later");
        // The first connection served gets id 1.
        EXPECT_EQ(tablets(), (Tablets{{1, {"pad", "game"}}}));

        co_await write_text(game, "answer");
        EXPECT_EQ(co_await tablet.read_exactly(6), "answer");

        EXPECT_FALSE(co_await close_sending(*tablet.stream));
        // Both directions are now closed, so serve_game can return.
        game.shutdown(tcp::socket::shutdown_send);
        co_await served();
        EXPECT_TRUE(tablets().empty());
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
}

// The odd sizes are not multiples of any chunk size, so a lost or repeated tail piece would change
// the count.
TEST_F(GamePipeTest, BulkBytesFlowBothWaysAtOnce) {
    auto& game_listener = listening_game();
    serve_one();
    // About 3 MiB up and 2 MiB down, with different seeds so the two directions cannot be
    // confused.
    const std::string up = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string down = random_bytes(2 * 1024 * 1024 + 5, 2);
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        auto tablet_sends = [&]() -> asio::awaitable<void> {
            co_await write_text(*tablet.stream, up);
            EXPECT_FALSE(co_await close_sending(*tablet.stream));
        };
        auto game_sends = [&]() -> asio::awaitable<void> {
            co_await write_text(game, down);
            game.shutdown(tcp::socket::shutdown_send);
        };
        // The && operator runs all four at once and waits for each. The void results drop out,
        // leaving the two Received values in order.
        auto [at_game, at_tablet] =
            co_await (tablet_sends() && game_sends() && read_to_end(game) && read_to_end(*tablet.stream));
        EXPECT_TRUE(at_game.bytes == up) << "the game got " << at_game.bytes.size() << " of " << up.size();
        EXPECT_TRUE(at_tablet.bytes == down) << "the tablet got " << at_tablet.bytes.size() << " of " << down.size();
        // The service passes the tablet's close on as a plain TCP shutdown, which the game's
        // socket reads as eof.
        EXPECT_EQ(at_game.end, asio::error::eof);
        // The tablet's end is our TLS close alert, not a bare TCP end.
        EXPECT_EQ(at_tablet.end, asio::error::eof);
        co_await served();
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
    EXPECT_TRUE(tablets().empty());
}

// Once the game closes, the service sends the tablet a close alert but keeps carrying bytes from
// the tablet to the game.
TEST_F(GamePipeTest, GameClosingFirstSendsTheAlertAndTheTabletMayStillSend) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        co_await write_text(game, "last words");
        game.shutdown(tcp::socket::shutdown_send);
        const Received at_tablet = co_await read_to_end(*tablet.stream);
        EXPECT_EQ(at_tablet.bytes, "last words");
        EXPECT_EQ(at_tablet.end, asio::error::eof);  // the close alert came after them
        // The pipe must not end just because one direction is done.
        EXPECT_FALSE(served_);

        // Several pieces, each taken by the game before the next is sent: the
        // pipe reads on after its alert rather than waiting for the tablet's.
        for (const std::string piece : {"still ", "talking ", "after the alert"}) {
            co_await write_text(*tablet.stream, piece);
            EXPECT_EQ(co_await read_bytes(game, piece.size()), piece);
        }
        EXPECT_FALSE(served_);
        EXPECT_EQ(tablets().size(), 1u);

        EXPECT_FALSE(co_await close_sending(*tablet.stream));
        // The tablet's close reaches the game as eof with nothing more behind it.
        const Received at_game = co_await read_to_end(game);
        EXPECT_EQ(at_game.bytes, "");
        EXPECT_EQ(at_game.end, asio::error::eof);
        co_await served();
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
    EXPECT_TRUE(tablets().empty());
}

// The mirror case: the tablet's close alert turns into a TCP shutdown toward the game, and the
// game's bytes still reach the tablet.
TEST_F(GamePipeTest, TabletClosingFirstShutsTheGameSideAndTheGameMayStillSend) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        co_await write_text(*tablet.stream, "bye from the tablet");
        EXPECT_FALSE(co_await close_sending(*tablet.stream));
        const Received at_game = co_await read_to_end(game);
        EXPECT_EQ(at_game.bytes, "bye from the tablet");
        EXPECT_EQ(at_game.end, asio::error::eof);
        EXPECT_FALSE(served_);

        co_await write_text(game, "one more frame");
        // "one more frame" is 14 bytes.
        EXPECT_EQ(co_await tablet.read_exactly(14), "one more frame");
        EXPECT_FALSE(served_);

        // A full close of the game's socket after its data gives an orderly end toward the tablet,
        // with the service's close alert.
        game.close();
        const Received at_tablet = co_await read_to_end(*tablet.stream);
        EXPECT_EQ(at_tablet.bytes, "");
        EXPECT_EQ(at_tablet.end, asio::error::eof);
        co_await served();
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
    EXPECT_TRUE(tablets().empty());
}

// A TCP close with no TLS alert ends the pipe with an error, not success.
TEST_F(GamePipeTest, TabletDroppingWithoutTheAlertEndsWithUnexpectedEof) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();
        co_await write_text(*tablet.stream, "abc");
        EXPECT_EQ(co_await read_bytes(game, 3), "abc");

        // Closes the raw TCP socket under the TLS stream, so no close alert is sent.
        tablet.stream->socket().close();
        const Received at_game = co_await read_to_end(game);
        EXPECT_EQ(at_game.bytes, "");
        co_await served();
    });
    ASSERT_TRUE(served_);
    ASSERT_FALSE(served_->has_value());
    EXPECT_EQ(served_->error().kind, ErrorKind::UnexpectedEof);
    // The text is compared with the library's constant, not with a literal.
    EXPECT_EQ(served_->error().text, kTlsTruncatedText);
    EXPECT_TRUE(tablets().empty());
}

TEST_F(GamePipeTest, GameResettingItsConnectionEndsWithThatError) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();
        co_await write_text(game, "partial");
        EXPECT_EQ(co_await tablet.read_exactly(7), "partial");

        // Linger on with a zero timeout makes close() send a reset instead of a FIN.
        game.set_option(asio::socket_base::linger(true, 0));  // close with a reset
        game.close();
        const Received at_tablet = co_await read_to_end(*tablet.stream);
        // After a failure the service does not send the tablet a close alert.
        EXPECT_NE(at_tablet.end, asio::error::eof);  // no close alert after a failure
        co_await served();
    });
    ASSERT_TRUE(served_);
    ASSERT_FALSE(served_->has_value());
    EXPECT_EQ(served_->error().kind, ErrorKind::ConnectionReset);
    EXPECT_TRUE(tablets().empty());
}

// A pairing change must end both connections even while the pipe is blocked writing toward a
// tablet that stopped reading.
TEST_F(GamePipeTest, PairingChangeEndsBothConnectionsWhileBytesFlow) {
    auto& game_listener = listening_game();
    serve_one();
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        // The game streams without pause; the tablet reads a little and then
        // stops, so the pipe is mid-write toward it when the pairing changes.
        auto game_streams = [&]() -> asio::awaitable<std::error_code> {
            // 16 KiB per write, repeated until the socket fails.
            const std::string chunk(16 * 1024, 'g');
            for (;;) {
                auto [ec, n] = co_await asio::async_write(game, asio::buffer(chunk), kTuple);
                if (ec) co_return ec;
            }
        };
        auto pairing_changes = [&]() -> asio::awaitable<void> {
            // After these 100000 bytes the tablet stops reading, so the service's writes toward it
            // back up.
            EXPECT_EQ(co_await tablet.read_exactly(100000), std::string(100000, 'g'));
            EXPECT_EQ(tablets().size(), 1u);
            // The test expects send to report 1, matching the single connection that is piping.
            EXPECT_EQ(t_.state->pairing_changed.send(PairingChanged{}), 1u);
            co_await served();
            EXPECT_TRUE(tablets().empty());
            // The tablet's connection is gone without a close alert.
            const Received rest = co_await read_to_end(*tablet.stream);
            // The tablet's stream ends without a close alert, so the end is not eof.
            EXPECT_NE(rest.end, asio::error::eof);
        };
        // The && result is game_streams' error code, because pairing_changes returns void.
        const std::error_code game_end = co_await (game_streams() && pairing_changes());
        // Once the service drops the game socket, the next write fails with one of these two
        // codes, depending on timing.
        EXPECT_TRUE(game_end == asio::error::connection_reset || game_end == asio::error::broken_pipe)
            << game_end.message();
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
}

// A side that stops reading holds the pipe up instead of making the service
// buffer: the other side's writes stall, the service keeps a bounded amount,
// and once reading resumes every byte arrives in order.
struct StallCase {
    // Shown as the case's name in test output.
    const char* name;
    // If true, the game writes and the tablet stops reading; otherwise the tablet writes and the
    // game stops.
    bool tablet_stalls;  // else the game stops reading
};

// Lets gtest print the case by name instead of dumping its bytes.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class PipeStallTest : public GamePipeTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(PipeStallTest, AStalledReaderStopsTheWriterAndLosesNothing) {
    const bool tablet_stalls = GetParam().tablet_stalls;
    auto& game_listener = listening_game();
    serve_one();
    // 24 MiB is 96 pieces of 256 KiB, plus a 3-byte last piece. That is far more than socket and
    // TLS buffers together can hold.
    const std::string data = random_bytes(24 * 1024 * 1024 + 3, 7);
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        std::size_t written = 0;
        bool all_written = false;
        auto writer = [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < data.size();) {
                // Pieces are at most 256 KiB; the last is what remains, 3 bytes here.
                const std::size_t n = std::min<std::size_t>(256 * 1024, data.size() - at);
                const auto piece = asio::buffer(data.data() + at, n);
                if (tablet_stalls) {
                    co_await asio::async_write(game, piece, asio::use_awaitable);
                } else {
                    co_await asio::async_write(*tablet.stream, piece, asio::use_awaitable);
                }
                at += n;
                // Updated only after a whole piece is written, so it stops moving once the writer
                // stalls.
                written = at;
            }
            all_written = true;
        };
        auto stalled_then_reads = [&]() -> asio::awaitable<std::string> {
            // Long enough for every buffer on the way to fill up.
            asio::steady_timer timer(io_);
            std::size_t before = 0;
            // Wakes every 300 ms and stops after the first interval in which `written` did not
            // move, which is taken to mean the writer has stalled.
            for (;;) {
                timer.expires_after(300ms);
                co_await timer.async_wait(asio::use_awaitable);
                if (written == before) break;
                before = written;
            }
            // If every byte went out before the stall, the reader's pause held nothing back and
            // the test shows nothing.
            EXPECT_FALSE(all_written) << "the writer never stalled";
            // The service's buffer on the stalled tablet stream stays at or below one 256 KiB
            // piece.
            EXPECT_LE(served_stream_->buffered_capacity(), 256u * 1024u);
            // Two awaits in one conditional expression trip g++ 12.
            if (tablet_stalls) co_return co_await tablet.read_exactly(data.size());
            co_return co_await read_bytes(game, data.size());
        };
        // The writer resumes once the reader drains the pipe. The whole payload is then compared
        // in one piece.
        const std::string got = co_await (writer() && stalled_then_reads());
        EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
    });
}

// The third argument names each instance after its case, for example
// Cases/PipeStallTest.AStalledReaderStopsTheWriterAndLosesNothing/tablet_stops_reading.
INSTANTIATE_TEST_SUITE_P(Cases, PipeStallTest,
                         ::testing::Values(StallCase{"tablet_stops_reading", true},
                                           StallCase{"game_stops_reading", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tablet asks for a key update halfway through its bytes while the game
// sends nothing: the service answers it on its own (its read side sends the
// answer) and the bytes on both sides of the update arrive whole.
TEST_F(GamePipeTest, KeyUpdateInTheMiddleOfThePipeIsAnsweredAndLosesNothing) {
    // Static, because the message callback is a captureless lambda turned into a plain function
    // pointer. It is reset because the static lives on across runs of the test.
    static int key_updates_seen = 0;
    key_updates_seen = 0;
    SSL_CTX_set_msg_callback(client_tls_.native_handle(),
                             [](int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void*) {
                                 // write_p == 0 means the tablet received the message. A handshake
                                 // record whose first byte is KEY_UPDATE is the service's own key
                                 // update, its answer to the request.
                                 if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
                                     static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
                                     ++key_updates_seen;
                                 }
                             });
    auto& game_listener = listening_game();
    serve_one();
    const std::string before = random_bytes(300 * 1024 + 1, 3);
    const std::string after = random_bytes(200 * 1024 + 9, 4);
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet();
        tcp::socket game = co_await game_listener.async_accept(asio::use_awaitable);
        co_await tablet.read_line();

        co_await write_text(*tablet.stream, before);
        EXPECT_TRUE(co_await read_bytes(game, before.size()) == before);
        // REQUESTED asks the service to update its keys too. The tablet's update goes out with its
        // next write, which is `after`.
        EXPECT_EQ(SSL_key_update(tablet.stream->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        co_await write_text(*tablet.stream, after);
        EXPECT_TRUE(co_await read_bytes(game, after.size()) == after);

        // The answer is read by the tablet before the game's next bytes.
        co_await write_text(game, "after the update");
        EXPECT_EQ(co_await tablet.read_exactly(16), "after the update");
        // Exactly one, so the service answered once and did not repeat itself.
        EXPECT_EQ(key_updates_seen, 1);

        EXPECT_FALSE(co_await close_sending(*tablet.stream));
        game.shutdown(tcp::socket::shutdown_send);
        const Received rest = co_await read_to_end(*tablet.stream);
        EXPECT_EQ(rest.end, asio::error::eof);
        co_await served();
    });
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
}

// The game's service cannot be reached: refused at once, or a connect that
// hangs (a listener whose one-place backlog is taken drops further SYNs, so
// the connect neither succeeds nor fails).
struct GameOffCase {
    // Used only as the instance name.
    const char* name;
    // True for a connect that hangs; false for a port that refuses.
    bool hanging;
    // The lower bound on how long the tablet waits for its denied line.
    std::chrono::milliseconds at_least;
    // The upper bound on that wait.
    std::chrono::milliseconds at_most;
};

void PrintTo(const GameOffCase& c, std::ostream* os) { *os << c.name; }

class GameOffTest : public GamePipeTest, public ::testing::WithParamInterface<GameOffCase> {};

TEST_P(GameOffTest, TabletIsToldGameOffAndNothingIsRegisteredOrLogged) {
    const GameOffCase& c = GetParam();
    std::optional<tcp::socket> filler;
    if (c.hanging) {
        game_listener_.open(tcp::v4());
        game_listener_.bind(kLoopbackAny);
        // A backlog of zero, with the filler below taking the single slot, leaves the service's
        // connect with no reply.
        game_listener_.listen(0);
        filler.emplace(io_);
        // The filler is never accepted. It only has to stay open for the whole test, which the
        // optional ensures.
        filler->connect(game_listener_.local_endpoint());
        use_game_port(game_listener_.local_endpoint().port());
    } else {
        // Binding and then closing leaves a port with no listener, so a connect to it is refused
        // at once.
        tcp::acceptor closed(io_, kLoopbackAny);
        const std::uint16_t port = closed.local_endpoint().port();
        closed.close();
        use_game_port(port);
    }
    // Collects log records from here on; the check at the end needs the service to log nothing for
    // either case.
    log::Capture capture;
    serve_one();
    Clock::duration waited{};
    run([&]() -> asio::awaitable<void> {
        auto tablet = co_await connect_tablet("early");
        // Timed from after the tablet's first write, so the handshake does not count toward the
        // bounds.
        const auto start = Clock::now();
        EXPECT_EQ(co_await tablet.read_line(), "{\"t\":\"denied\",\"why\":\"game-off\"}\n");
        waited = Clock::now() - start;
        co_await served();
    });
    // Hanging waits fall between 1.9 s and 5 s, and refusals come within 1 s.
    EXPECT_GE(waited, c.at_least);
    EXPECT_LE(waited, c.at_most);
    ASSERT_TRUE(served_);
    EXPECT_TRUE(served_->has_value()) << served_->error().text;
    EXPECT_TRUE(tablets().empty());
    // Still 1 means no connection id was handed out for the refused tablet.
    EXPECT_EQ(t_.state->next_conn.load(), 1u);
    EXPECT_TRUE(capture.records().empty());
}

// Each instance is named after its case, so "refused" and "hanging" appear in the test names.
INSTANTIATE_TEST_SUITE_P(Cases, GameOffTest,
                         ::testing::Values(GameOffCase{"refused", false, 0ms, 1000ms},
                                           GameOffCase{"hanging", true, 1900ms, 5000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorvex::server
