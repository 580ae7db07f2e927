// The service's TLS stream against asio's own TLS stream as the peer, on
// loopback: what an idle connection holds, and how the peer's endings show.
// Then against a client on the same stream class driven through OpenSSL:
// what a peer that asks for key updates can make the service hold.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

#include "support/test_state.hpp"
#include "tls/tls_stream.hpp"

namespace qorvex::tls {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
constexpr auto kStreamTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TlsStreamTest : public ::testing::Test {
protected:
    // Connects asio's client to our server stream and finishes both handshakes.
    asio::awaitable<void> connect() {
        tcp::acceptor listener(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        co_await client_.next_layer().async_connect(listener.local_endpoint(), asio::use_awaitable);
        server_ = std::make_unique<TlsStream>(co_await listener.async_accept(asio::use_awaitable),
                                              t_.state->tls->native_handle(), Side::Server);
        auto server_side = [&]() -> asio::awaitable<std::error_code> {
            auto [ec] = co_await server_->async_handshake(kStreamTuple);
            co_return ec;
        };
        auto client_side = [&]() -> asio::awaitable<void> {
            co_await client_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        };
        EXPECT_FALSE(co_await (server_side() && client_side()));
    }

    asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
        asio::steady_timer timer(io_, how_long);
        co_await timer.async_wait(asio::use_awaitable);
    }

    void run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        });
        io_.run_for(60s);
        ASSERT_TRUE(done) << "the exchange did not finish";
    }

    test::TestState t_ = test::make_test_state();
    asio::io_context io_;
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> client_{io_, client_tls_};
    std::unique_ptr<TlsStream> server_;
};

// A keys connection waits for its next line most of its life: meanwhile it
// holds no ciphertext or record buffer of its own (on Windows the overlapped
// read holds its one piece).
TEST_F(TlsStreamTest, AnIdleStreamHoldsNoBuffersWhileItWaits) {
#if defined(_WIN32)
    const std::size_t idle_most = kSmallPiece;
#else
    const std::size_t idle_most = 0;
#endif
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        EXPECT_LE(server_->buffered_capacity(), idle_most);
        for (const std::string line : {"ping 1\n", "ping 2\n"}) {
            char got[64];
            auto reading = [&]() -> asio::awaitable<std::size_t> {
                auto [ec, n] = co_await server_->async_read_some(asio::buffer(got), kStreamTuple);
                EXPECT_FALSE(ec) << ec.message();
                co_return n;
            };
            auto idle_then_send = [&]() -> asio::awaitable<void> {
                co_await pause(50ms);
                EXPECT_LE(server_->buffered_capacity(), idle_most);
                // A write finishing while the read waits must leave the
                // read's piece alone.
                const std::string status = "status\n";
                auto [wec, written] = co_await server_->async_write_some(asio::buffer(status), kStreamTuple);
                EXPECT_FALSE(wec);
                std::string got_status(status.size(), '\0');
                co_await asio::async_read(client_, asio::buffer(got_status), asio::use_awaitable);
                EXPECT_EQ(got_status, status);
                co_await asio::async_write(client_, asio::buffer(line), asio::use_awaitable);
            };
            const std::size_t n = co_await (reading() && idle_then_send());
            EXPECT_EQ(std::string(got, n), line);

            const std::string answer = "pong\n";
            auto [wec, written] = co_await server_->async_write_some(asio::buffer(answer), kStreamTuple);
            EXPECT_FALSE(wec);
            EXPECT_EQ(written, answer.size());
            std::string echo(answer.size(), '\0');
            co_await asio::async_read(client_, asio::buffer(echo), asio::use_awaitable);
            EXPECT_EQ(echo, answer);
            EXPECT_LE(server_->buffered_capacity(), idle_most);
        }
    });
}

// How the peer's ending reads: its close alert is a clean end of stream, a
// socket closed without one is a truncated stream.
struct PeerEnding {
    const char* name;
    bool with_alert;
};

class TlsStreamEndingTest : public TlsStreamTest, public ::testing::WithParamInterface<PeerEnding> {};

TEST_P(TlsStreamEndingTest, ThePeersEndingShowsOnTheNextRead) {
    const bool with_alert = GetParam().with_alert;
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        co_await asio::async_write(client_, asio::buffer(std::string("last")), asio::use_awaitable);
        if (with_alert) {
            // asio's shutdown waits for our alert, which never comes: let it
            // send its own and move on.
            client_.async_shutdown([](std::error_code) {});
        } else {
            // A FIN without an alert (a close would reset: the session
            // tickets lie unread on the client's side).
            client_.next_layer().shutdown(tcp::socket::shutdown_send);
        }
        std::string got;
        std::error_code end;
        for (;;) {
            char chunk[16];
            auto [ec, n] = co_await server_->async_read_some(asio::buffer(chunk), kStreamTuple);
            got.append(chunk, n);
            if (ec) {
                end = ec;
                break;
            }
        }
        EXPECT_EQ(got, "last");
        if (with_alert) {
            EXPECT_EQ(end, asio::error::eof) << end.message();
        } else {
            EXPECT_EQ(end, asio::ssl::error::stream_truncated) << end.message();
        }
        server_->socket().close();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsStreamEndingTest,
                         ::testing::Values(PeerEnding{"close_alert", true}, PeerEnding{"no_alert", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LateMessageBudget, ABurstThenAFewASecond) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    LateMessageBudget budget(8, 4);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(budget.take(t0)) << i;
    EXPECT_FALSE(budget.take(t0));
    EXPECT_FALSE(budget.take(t0 + 249ms));
    EXPECT_TRUE(budget.take(t0 + 250ms));
    EXPECT_FALSE(budget.take(t0 + 250ms));
    // A long quiet spell fills it again, never past its burst; a clock that
    // reads earlier adds nothing.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(budget.take(t0 + 1h)) << i;
    EXPECT_FALSE(budget.take(t0 + 1h));
    EXPECT_FALSE(budget.take(t0));
}

// A server stream and a client on the same class, with small socket buffers
// so that a write toward a client that reads nothing stalls soon.
class KeyUpdateTest : public TlsStreamTest {
protected:
    asio::awaitable<void> connect() {
        tcp::acceptor listener(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client_socket(io_);
        client_socket.open(tcp::v4());
        client_socket.set_option(asio::socket_base::receive_buffer_size(4096));
        client_socket.set_option(asio::socket_base::send_buffer_size(4096));
        co_await client_socket.async_connect(listener.local_endpoint(), asio::use_awaitable);
        tcp::socket server_socket = co_await listener.async_accept(asio::use_awaitable);
        server_socket.set_option(asio::socket_base::send_buffer_size(4096));
        server_socket.set_option(asio::socket_base::receive_buffer_size(4096));
        server_ = std::make_unique<TlsStream>(std::move(server_socket), t_.state->tls->native_handle(), Side::Server);
        peer_ = std::make_unique<TlsStream>(std::move(client_socket), client_tls_.native_handle(), Side::Client);
        auto side = [](TlsStream& stream) -> asio::awaitable<std::error_code> {
            auto [ec] = co_await stream.async_handshake(kStreamTuple);
            co_return ec;
        };
        auto [server_ec, client_ec] = co_await (side(*server_) && side(*peer_));
        EXPECT_FALSE(server_ec) << server_ec.message();
        EXPECT_FALSE(client_ec) << client_ec.message();
    }

    // `count` key-update requests from the client, sent in one write with
    // `marker` behind them.
    asio::awaitable<std::error_code> ask_key_updates(int count, char marker) {
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(::SSL_key_update(peer_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
            EXPECT_EQ(::SSL_do_handshake(peer_->native_handle()), 1);
        }
        auto [ec, n] = co_await asio::async_write(*peer_, asio::buffer(&marker, 1), kStreamTuple);
        co_return ec;
    }

    // Reads on the server until `marker` arrives or the stream fails;
    // counts the 'k' bytes on the way.
    asio::awaitable<std::error_code> server_reads_until(char marker) {
        for (;;) {
            char buf[256];
            auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kStreamTuple);
            for (std::size_t i = 0; i < n; ++i) {
                if (buf[i] == marker) co_return std::error_code();
                if (buf[i] == 'k') ++ks_;
            }
            if (ec) co_return ec;
        }
    }

    // Ends what is still in flight on either side, then closes both. A
    // write stuck toward a peer that reads nothing is cancelled first: a
    // close alone does not end it everywhere (Wine).
    asio::awaitable<void> close_both() {
        std::error_code ignored;
        peer_->socket().cancel(ignored);
        server_->socket().cancel(ignored);
        co_await pause(10ms);
        peer_->socket().close(ignored);
        server_->socket().close(ignored);
        co_await pause(10ms);
    }

    std::unique_ptr<TlsStream> peer_;
    std::size_t ks_ = 0;
};

// A peer may ask for a few key updates; one that keeps asking is ended
// before its answers pile up.
struct KeyUpdateBurst {
    const char* name;
    int count;
    bool ended;
};

void PrintTo(const KeyUpdateBurst& c, std::ostream* os) { *os << c.name; }

class KeyUpdateBurstTest : public KeyUpdateTest, public ::testing::WithParamInterface<KeyUpdateBurst> {};

TEST_P(KeyUpdateBurstTest, AFewAreAnsweredAFloodEndsTheStream) {
    const KeyUpdateBurst c = GetParam();
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        EXPECT_FALSE(co_await ask_key_updates(c.count, '!'));
        const std::error_code end = co_await server_reads_until('!');
        if (c.ended) {
            EXPECT_EQ(end, make_error_code(StreamError::TooManyLateMessages)) << end.message();
            EXPECT_LE(server_->most_output_held(), 1024u);
        } else {
            EXPECT_FALSE(end) << end.message();
            // Both sides still understand each other.
            const std::string answer = "after the updates";
            auto [wec, written] = co_await asio::async_write(*server_, asio::buffer(answer), kStreamTuple);
            EXPECT_FALSE(wec);
            std::string got(answer.size(), '\0');
            auto [rec, n] = co_await asio::async_read(*peer_, asio::buffer(got), kStreamTuple);
            EXPECT_FALSE(rec) << rec.message();
            EXPECT_EQ(got, answer);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyUpdateBurstTest,
                         ::testing::Values(KeyUpdateBurst{"one", 1, false}, KeyUpdateBurst{"eight_at_once", 8, false},
                                           KeyUpdateBurst{"two_hundred_at_once", 200, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's write toward a client that reads nothing is stalled while the
// client asks for key updates without end. As the service runs, the server
// ends the flood at once, stalled writer or not. With its budget lifted (as
// no real peer's would be), the server stops decrypting once its answers
// wait behind the stalled write, so the flood stalls too and the output held
// stays small, whatever the flood's size; once the client reads, everything
// goes on.
struct StalledFlood {
    const char* name;
    int flood;
    bool budget_lifted;
};

void PrintTo(const StalledFlood& c, std::ostream* os) { *os << c.name; }

class StalledWriterTest : public KeyUpdateTest, public ::testing::WithParamInterface<StalledFlood> {};

TEST_P(StalledWriterTest, AKeyUpdateFloodHoldsLittleOutputAndLosesNothing) {
    const int flood = GetParam().flood;
    const bool lifted = GetParam().budget_lifted;
    constexpr std::size_t kServerSends = 8 * 1024 * 1024;
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        if (lifted) server_->allow_late_messages(1e9, 1e9);

        std::size_t server_sent = 0;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                const std::string chunk(16 * 1024, 's');
                while (server_sent < kServerSends) {
                    auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(chunk), kStreamTuple);
                    if (ec) co_return;
                    server_sent += n;
                }
            },
            asio::detached);
        std::optional<std::error_code> read_end;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { read_end = co_await server_reads_until('!'); }, asio::detached);
        // The server's writer stalls.
        for (std::size_t before = kServerSends + 1; server_sent != before;) {
            before = server_sent;
            co_await pause(300ms);
        }
        EXPECT_LT(server_sent, kServerSends) << "the server's writes never stalled";
        // The flood, 500 requests to a write, until the writes stop being
        // taken for a second.
        int asked = 0;
        int writes_done = 0;
        bool writing = false;
        auto last_progress = std::chrono::steady_clock::now();
        while (asked < flood && std::chrono::steady_clock::now() - last_progress < 1s) {
            if (!writing) {
                const int batch = std::min(500, flood - asked);
                for (int i = 0; i < batch; ++i) {
                    ::SSL_key_update(peer_->native_handle(), SSL_KEY_UPDATE_REQUESTED);
                    ::SSL_do_handshake(peer_->native_handle());
                }
                asked += batch;
                writing = true;
                asio::co_spawn(
                    io_,
                    [&]() -> asio::awaitable<void> {
                        const char k = 'k';
                        auto [ec, n] = co_await asio::async_write(*peer_, asio::buffer(&k, 1), kStreamTuple);
                        // Cut off only when the server ended the flood.
                        EXPECT_TRUE(!ec || !lifted) << ec.message();
                        ++writes_done;
                        last_progress = std::chrono::steady_clock::now();
                        writing = false;
                    },
                    asio::detached);
            }
            co_await pause(1ms);
        }
        EXPECT_LT(asked, flood) << "the flood was never held up";
        if (!lifted) {
            EXPECT_EQ(read_end.value_or(std::error_code()), make_error_code(StreamError::TooManyLateMessages));
            EXPECT_LE(server_->most_output_held(), 64u * 1024u);
            co_await close_both();
            co_return;
        }
        EXPECT_FALSE(read_end) << read_end->message();
        // The answers of one pass over a piece of input and the stalled
        // write's records: far below the stream's own cap.
        EXPECT_LE(server_->most_output_held(), 64u * 1024u);

        // The client reads from now on: the server's writes and reads go
        // on, and every request and byte arrives.
        std::size_t client_got = 0;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                std::vector<char> buf(64 * 1024);
                for (;;) {
                    auto [ec, n] = co_await peer_->async_read_some(asio::buffer(buf), kStreamTuple);
                    client_got += n;
                    if (ec) co_return;
                }
            },
            asio::detached);
        while (writing || client_got < kServerSends) co_await pause(1ms);
        EXPECT_EQ(client_got, kServerSends);
        const char marker = '!';
        auto [wec, written] = co_await asio::async_write(*peer_, asio::buffer(&marker, 1), kStreamTuple);
        EXPECT_FALSE(wec);
        while (!read_end) co_await pause(1ms);
        EXPECT_FALSE(*read_end) << read_end->message();
        EXPECT_EQ(ks_, static_cast<std::size_t>(writes_done));
        EXPECT_LE(server_->most_output_held(), kMaxOutputHeld);
        co_await close_both();
    });
}

INSTANTIATE_TEST_SUITE_P(Floods, StalledWriterTest,
                         ::testing::Values(StalledFlood{"as_run_200000", 200000, false},
                                           StalledFlood{"budget_lifted_200000", 200000, true},
                                           StalledFlood{"budget_lifted_1000000", 1000000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorvex::tls
