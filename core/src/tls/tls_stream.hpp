#pragma once
// A TLS stream over a TCP socket that drives OpenSSL through buffers of its
// own: ciphertext is read from the socket in pieces and handed to OpenSSL
// from memory, and the records OpenSSL makes are gathered and sent to the
// socket in one write. The socket itself is read and written with asio's
// ordinary operations (overlapped I/O on Windows).
//
// It has the face of an asio stream (async_read_some, async_write_some), so
// line readers and byte copies work over it unchanged. At most one read and
// one write may be in flight at a time, and every operation must run on the
// socket's executor (one thread or one strand). Whatever a read makes OpenSSL
// send (a key-update answer, an alert) goes out through the same single
// writer as the application's bytes, never crossing one of its writes.
//
// A peer that sends without reading cannot make it buffer without bound:
// while a write toward the peer is in flight, a read that made OpenSSL
// answer decrypts nothing more until that write is done, so the answers
// waiting for the socket stay within about one piece of input; past
// kMaxOutputHeld the stream fails rather than grow. A server stream also
// ends a peer that keeps asking for answers once the handshake is done (key
// updates, renegotiation) more often than any TLS library does on its own.
//
// Memory: a stream in small pieces (the default) holds no ciphertext buffer
// while it waits for the peer; on POSIX systems it waits for the socket to
// become readable before it takes one. A pipe that carries bulk bytes calls
// use_large_pieces().

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace qorvex::tls {

enum class Side { Server, Client };

// Ciphertext pieces: one full TLS record in small pieces, several in large.
inline constexpr std::size_t kSmallPiece = 17 * 1024;
inline constexpr std::size_t kLargePiece = 64 * 1024;
// The most plaintext one write encrypts before it sends.
inline constexpr std::size_t kMaxWritePiece = 64 * 1024;
// The most TLS output a stream holds for the socket; an OpenSSL call that
// would go past it fails, and the stream with it.
inline constexpr std::size_t kMaxOutputHeld = 256 * 1024;
// Handshake messages a peer may send once the handshake is done, and alerts
// they may draw: this many at once, then this many a second.
inline constexpr double kLateMessageBurst = 8;
inline constexpr double kLateMessagesPerSecond = 4;

// Why a stream failed on its own account.
enum class StreamError {
    TooManyLateMessages = 1,  // the peer asked for more than its budget of answers
    TooMuchOutput,            // the output for the socket would pass kMaxOutputHeld
    OutOfMemory,              // a buffer could not grow
};
std::error_code make_error_code(StreamError e);

// A token bucket for the messages a peer sends after the handshake: full at
// the start, refilled for the time since the last message.
class LateMessageBudget {
public:
    using Instant = std::chrono::steady_clock::time_point;

    LateMessageBudget(double burst, double per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

    // Spends one message; false once none is left.
    bool take(Instant now);

private:
    double burst_;
    double per_second_;
    double tokens_;
    std::optional<Instant> last_;
};

class TlsStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = asio::ip::tcp::socket;

    // Takes the socket; the SSL object is made from `context` (which OpenSSL
    // keeps alive by its own count). Throws std::system_error when OpenSSL
    // cannot make it.
    TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, Side side);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    asio::ip::tcp::socket& socket() { return socket_; }
    asio::ip::tcp::socket& lowest_layer() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // Reads and writes in pieces of up to 64 KiB from now on, and keeps the
    // buffers between operations.
    void use_large_pieces();

    // void(error_code). A peer that closes during it gives asio::error::eof.
    template <class Token>
    auto async_handshake(Token&& token) {
        return asio::async_compose<Token, void(std::error_code)>(HandshakeOp{*this}, token, socket_);
    }

    // void(error_code, size_t): decrypts whatever records are at hand into
    // the first non-empty buffer, reading the socket only when none are.
    // The peer's close alert gives asio::error::eof; a socket that ends
    // without one gives asio::ssl::error::stream_truncated.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            ReadOp(*this, first_buffer<asio::mutable_buffer>(buffers)), token, socket_);
    }

    // void(error_code, size_t): encrypts up to kMaxWritePiece bytes and
    // completes once their records were written to the socket.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            WriteOp(*this, first_buffer<asio::const_buffer>(buffers)), token, socket_);
    }

    // void(error_code): our close alert, written out without waiting for the
    // peer's, then a TCP shutdown of sending ("not connected" counts as
    // done). Reading goes on working afterwards.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return asio::async_compose<Token, void(std::error_code)>(ShutdownOp{*this}, token, socket_);
    }

    // Bytes held in buffers of this stream (not OpenSSL's own): for tests
    // and benchmarks of idle connections.
    std::size_t buffered_capacity() const;
    // TLS output not yet taken by the socket, now and at most so far: for
    // tests and benchmarks of peers that do not read.
    std::size_t output_held() const { return pending_.size() + sending_.size(); }
    std::size_t most_output_held() const { return most_output_held_; }

    // Replaces the budget of late handshake messages of a server stream (a
    // test's peer may need more than any real one).
    void allow_late_messages(double burst, double per_second) { late_budget_ = {burst, per_second}; }

private:
    // What an OpenSSL call left to do.
    enum class Step { Done, WantRead, Closed, Failed };

    struct Outcome {
        Step step = Step::Done;
        std::size_t bytes = 0;
        std::error_code error;
    };

    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    // The OpenSSL side; no I/O.
    Outcome handshake_step();
    Outcome decrypt(char* out, std::size_t size);
    Outcome encrypt(const char* data, std::size_t size);
    std::error_code queue_close_alert();

    // The piece the socket is read into next (taken now if none is held).
    asio::mutable_buffer free_input();
    void took_input(std::size_t n) {
        filling_ = false;
        in_end_ += n;
    }
    bool waits_before_reading() const;
    // In small pieces, buffers go as soon as they are used up. The writer
    // drops only its own: the reader's piece may be under a read of the socket.
    void drop_spent_input();
    void drop_spent_output();
    bool has_output() const { return !pending_.empty(); }
    // Output of OpenSSL's waits behind a write to the socket in flight.
    bool output_waits() const { return sending_now_ && !pending_.empty(); }

    // ------------------------------------------------------------------
    // Operations. Each completes through a post when it finishes in the
    // call that started it, so no handler runs inside its initiation.

    struct OpBase {
        explicit OpBase(TlsStream& stream) : s(stream) {}

        TlsStream& s;
        int state = 0;
        bool in_initiation = true;
        std::error_code result;
        std::size_t result_bytes = 0;

        static constexpr int kPosted = -1;

        template <class Self>
        void finish(Self& self, std::error_code ec, std::size_t n = 0) {
            if (in_initiation) {
                result = ec;
                result_bytes = n;
                state = kPosted;
                asio::post(std::move(self));
                return;
            }
            complete(self, ec, n);
        }

        // Sends what OpenSSL made, then comes back in state 1.
        template <class Self>
        void flush_then_resume(Self& self) {
            in_initiation = false;
            state = 1;
            s.async_flush(std::move(self));
        }

        // Reads ciphertext, then comes back in state 2.
        template <class Self>
        void fill_then_resume(Self& self) {
            in_initiation = false;
            state = 2;
            s.async_fill(std::move(self));
        }

        template <class Self>
        static void complete(Self& self, std::error_code ec, std::size_t n) {
            if constexpr (requires { self.complete(ec, n); }) {
                self.complete(ec, n);
            } else {
                (void)n;
                self.complete(ec);
            }
        }
    };

    // Reads ciphertext into the input piece: void(error_code, size_t).
    struct FillOp : OpBase {
        using OpBase::OpBase;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            in_initiation = false;
            switch (state) {
                case 0:
                    if (s.waits_before_reading()) {
                        state = 1;
                        s.socket_.async_wait(asio::socket_base::wait_read, std::move(self));
                        return;
                    }
                    [[fallthrough]];
                case 1:
                    if (ec) return self.complete(ec, 0);
                    state = 2;
                    s.filling_ = true;
                    s.socket_.async_read_some(s.free_input(), std::move(self));
                    return;
                default: s.took_input(n); self.complete(ec, n);
            }
        }
    };

    template <class Handler>
    void async_fill(Handler&& handler) {
        asio::async_compose<Handler, void(std::error_code, std::size_t)>(FillOp{*this}, handler, socket_);
    }

    // Sends what OpenSSL has made, one writer at a time: an operation that
    // finds another one sending waits until that one has sent everything,
    // its own records included. void(error_code).
    struct FlushOp : OpBase {
        using OpBase::OpBase;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
            const bool first = std::exchange(in_initiation, false);
            switch (state) {
                case kPosted: return self.complete(result);
                case 1:  // written
                    s.sending_.clear();
                    if (ec) {
                        s.write_error_ = ec;
                        s.stop_sending();
                        return self.complete(ec);
                    }
                    if (s.pending_.empty()) {
                        s.stop_sending();
                        return self.complete({});
                    }
                    s.sending_.swap(s.pending_);
                    asio::async_write(s.socket_, asio::buffer(s.sending_), std::move(self));
                    return;
                default: break;  // starting, or woken by the writer's end
            }
            if (!first && self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
                return self.complete(asio::error::operation_aborted);
            }
            in_initiation = first;
            if (s.write_error_) return finish(self, s.write_error_);
            if (s.sending_now_) {
                in_initiation = false;
                s.sent_.async_wait(std::move(self));
                return;
            }
            if (s.pending_.empty()) return finish(self, {});
            in_initiation = false;
            s.sending_now_ = true;
            state = 1;
            s.sending_.swap(s.pending_);
            asio::async_write(s.socket_, asio::buffer(s.sending_), std::move(self));
        }
    };

    template <class Handler>
    void async_flush(Handler&& handler) {
        asio::async_compose<Handler, void(std::error_code)>(FlushOp{*this}, handler, socket_);
    }

    void stop_sending();

    struct HandshakeOp : OpBase {
        using OpBase::OpBase;

        Outcome outcome;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            const bool first = std::exchange(in_initiation, false);
            switch (state) {
                case kPosted: return self.complete(result);
                case 1:  // flushed
                    if (ec) return self.complete(ec);
                    return after_flush(self);
                case 2:  // filled
                    if (n == 0) return self.complete(ec == asio::error::eof || !ec ? asio::error::eof : ec);
                    break;
                default: break;
            }
            in_initiation = first;
            outcome = s.handshake_step();
            if (s.has_output()) return flush_then_resume(self);
            after_flush(self);
        }

        template <class Self>
        void after_flush(Self& self) {
            if (outcome.step == Step::WantRead) return fill_then_resume(self);
            finish(self, outcome.step == Step::Done ? std::error_code() : outcome.error);
        }
    };

    struct ReadOp : OpBase {
        ReadOp(TlsStream& stream, asio::mutable_buffer into) : OpBase(stream), out(into) {}

        asio::mutable_buffer out;
        std::size_t got = 0;
        Outcome outcome;
        // Whether the records at hand were decrypted (else the flush came first).
        bool decrypted = false;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            const bool first = std::exchange(in_initiation, false);
            switch (state) {
                case kPosted: return self.complete(result, result_bytes);
                case 1:  // flushed what the records asked us to send
                    if (ec && got == 0) return self.complete(ec, 0);
                    if (decrypted) return after_flush(self);
                    break;
                case 2:  // filled
                    if (n == 0) {
                        if (ec == asio::error::eof || !ec) ec = truncated();
                        return self.complete(ec, 0);
                    }
                    break;
                default:
                    if (out.size() == 0) return finish(self, {}, 0);
                    break;
            }
            in_initiation = first;
            // What earlier records made OpenSSL answer goes out before more
            // are decrypted: a peer that asks without reading stalls here.
            // A stream that failed has nothing to wait for.
            decrypted = !s.output_waits() || s.failure_;
            if (!decrypted) return flush_then_resume(self);
            // Records until the caller's buffer is full, the piece is used
            // up, or an answer has to wait for the writer.
            char* base = static_cast<char*>(out.data());
            do {
                outcome = s.decrypt(base + got, out.size() - got);
                got += outcome.bytes;
            } while (outcome.step == Step::Done && got < out.size() && !s.output_waits());
            // Bytes for the caller, the peer's close and a failure are told at
            // once; only a read that needs more input waits for the writer.
            const bool needs_input = got == 0 && outcome.step == Step::WantRead;
            if (s.has_output() && (!s.sending_now_ || needs_input)) return flush_then_resume(self);
            after_flush(self);
        }

        template <class Self>
        void after_flush(Self& self) {
            if (got > 0) return finish(self, {}, got);
            switch (outcome.step) {
                case Step::Closed: return finish(self, asio::error::eof, 0);
                case Step::Failed: return finish(self, outcome.error, 0);
                default: return fill_then_resume(self);
            }
        }

        static std::error_code truncated();
    };

    struct WriteOp : OpBase {
        WriteOp(TlsStream& stream, asio::const_buffer from) : OpBase(stream), in(from) {}

        asio::const_buffer in;
        std::size_t taken = 0;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
            in_initiation = false;
            if (state == kPosted) return self.complete(result, result_bytes);
            if (state == 1) return self.complete(ec, ec ? 0 : taken);
            in_initiation = true;
            if (s.write_error_) return finish(self, s.write_error_, 0);
            const Outcome done = s.encrypt(static_cast<const char*>(in.data()), in.size());
            if (done.step == Step::Failed) return finish(self, done.error, 0);
            taken = done.bytes;
            flush_then_resume(self);
        }
    };

    struct ShutdownOp : OpBase {
        using OpBase::OpBase;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
            in_initiation = false;
            if (state == kPosted) return self.complete(result);
            if (state == 1) {
                if (ec) return self.complete(ec);
                return self.complete(s.shutdown_sending());
            }
            in_initiation = true;
            if (auto failed = s.queue_close_alert()) return finish(self, failed);
            flush_then_resume(self);
        }
    };

    std::error_code shutdown_sending();

    // The OpenSSL BIO over the buffers above, and the observer of the
    // protocol messages.
    struct Bio;
    static void on_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                           void* arg) noexcept;
    // The outcome of a failed OpenSSL call: the stream's own reason when it
    // has one.
    Outcome failed(int ret);

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    bool large_ = false;

    // Ciphertext from the socket, handed to OpenSSL from [in_begin_, in_end_).
    std::unique_ptr<char[]> in_;
    std::size_t in_size_ = 0;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    bool filling_ = false;

    // Records made by OpenSSL and not yet given to the socket, and the ones
    // being written now.
    std::vector<char> pending_;
    std::vector<char> sending_;
    bool sending_now_ = false;
    // Wakes operations that wait for the writer (cancelled when it is done).
    asio::steady_timer sent_;
    // Once a write to the socket failed, the stream can send nothing more.
    std::error_code write_error_;
    std::size_t most_output_held_ = 0;

    // Set once the stream gave up on its own account; from then on the BIO
    // fails every read and write, so OpenSSL stops where it is.
    std::error_code failure_;
    bool handshake_done_ = false;
    LateMessageBudget late_budget_{kLateMessageBurst, kLateMessagesPerSecond};
};

}  // namespace qorvex::tls

template <>
struct std::is_error_code_enum<qorvex::tls::StreamError> : std::true_type {};
