// The service's TLS stream against asio's own TLS stream as the peer, on
// loopback: what an idle connection holds, and how the peer's endings show.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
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
        io_.run_for(20s);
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

}  // namespace
}  // namespace qorvex::tls
