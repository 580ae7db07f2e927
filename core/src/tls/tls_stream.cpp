#include "tls/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/ssl/error.hpp>

#include "common/token_bucket.hpp"

namespace qorvex::tls {

namespace {

// The error of a failed OpenSSL call, in the category asio's own TLS stream
// uses, so that error texts read the same; the thread's queue is emptied.
std::error_code openssl_error(SSL* ssl, int ret) {
    const int kind = ::SSL_get_error(ssl, ret);
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (kind == SSL_ERROR_SSL && code != 0) {
        return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
    }
    return asio::ssl::error::unspecified_system_error;
}

class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qorvex tls stream"; }
    std::string message(int value) const override {
        switch (static_cast<StreamError>(value)) {
            case StreamError::TooManyLateMessages: return "too many key updates or renegotiation requests";
            case StreamError::TooMuchOutput: return "too much TLS output waiting for the peer";
            case StreamError::OutOfMemory: return "out of memory for TLS output";
        }
        return "TLS stream error";
    }
};

}  // namespace

std::error_code make_error_code(StreamError e) {
    static const StreamCategory category;
    return {static_cast<int>(e), category};
}

bool LateMessageBudget::take(Instant now) {
    if (last_) tokens_ = refilled_tokens(tokens_, *last_, now, burst_, per_second_);
    if (!last_ || now > *last_) last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

// Reads come from the stream's input piece, writes go to its pending
// records; nothing here touches the socket. OpenSSL is C: nothing may throw
// through it, so every failure here is a BIO failure (no retry), with the
// reason kept in the stream.
struct TlsStream::Bio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(::BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) noexcept {
        TlsStream& s = stream(bio);
        ::BIO_clear_retry_flags(bio);
        *written = 0;
        if (s.failure_) return 0;
        if (s.pending_.size() + s.sending_.size() + size > kMaxOutputHeld) {
            s.failure_ = StreamError::TooMuchOutput;
            return 0;
        }
        try {
            s.pending_.insert(s.pending_.end(), data, data + size);
        } catch (...) {
            s.failure_ = StreamError::OutOfMemory;
            return 0;
        }
        s.most_output_held_ = std::max(s.most_output_held_, s.output_held());
        *written = size;
        return 1;
    }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* read) noexcept {
        TlsStream& s = stream(bio);
        ::BIO_clear_retry_flags(bio);
        *read = 0;
        if (s.failure_) return 0;
        const std::size_t n = std::min(size, s.in_end_ - s.in_begin_);
        if (n == 0) {
            ::BIO_set_retry_read(bio);
            *read = 0;
            return 0;
        }
        std::memcpy(data, s.in_.get() + s.in_begin_, n);
        s.in_begin_ += n;
        *read = n;
        return 1;
    }

    static long ctrl(BIO* bio, int cmd, long, void*) noexcept {
        switch (cmd) {
            case BIO_CTRL_FLUSH: return 1;
            case BIO_CTRL_PENDING: {
                const TlsStream& s = stream(bio);
                return static_cast<long>(s.in_end_ - s.in_begin_);
            }
            default: return 0;
        }
    }

    static int create(BIO* bio) noexcept {
        ::BIO_set_init(bio, 1);
        return 1;
    }

    static int destroy(BIO*) noexcept { return 1; }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qorvex tls pieces");
            if (m == nullptr) return m;
            ::BIO_meth_set_write_ex(m, write);
            ::BIO_meth_set_read_ex(m, read);
            ::BIO_meth_set_ctrl(m, ctrl);
            ::BIO_meth_set_create(m, create);
            ::BIO_meth_set_destroy(m, destroy);
            return m;
        }();
        return made;
    }
};

// Counts what a peer sends once the handshake is done and makes OpenSSL
// answer: handshake messages (a key update asks for one in return) and the
// alerts we send (a refused renegotiation draws one, and OpenSSL answers
// each without a limit of its own). Past the budget the stream fails at the
// next read or write of its BIO, before the answer goes out.
void TlsStream::on_message(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) noexcept {
    auto& s = *static_cast<TlsStream*>(arg);
    if (!s.handshake_done_ || s.failure_) return;
    const bool late =
        (write_p == 0 && content_type == SSL3_RT_HANDSHAKE) || (write_p == 1 && content_type == SSL3_RT_ALERT);
    if (late && !s.late_budget_.take(std::chrono::steady_clock::now())) s.failure_ = StreamError::TooManyLateMessages;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, Side side)
    : socket_(std::move(socket)), sent_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
    ::ERR_clear_error();
    ssl_ = ::SSL_new(context);
    BIO* bio = Bio::method() != nullptr ? ::BIO_new(Bio::method()) : nullptr;
    if (ssl_ == nullptr || bio == nullptr) {
        ::BIO_free(bio);
        ::SSL_free(ssl_);
        ::ERR_clear_error();
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "TLS stream");
    }
    ::BIO_set_data(bio, this);
    ::SSL_set_bio(ssl_, bio, bio);
    // OpenSSL takes whole pieces at once instead of a record header at a time.
    ::SSL_set_read_ahead(ssl_, 1);
    // Its record buffers go back while nothing is in flight: most tablets
    // sit idle most of the time.
    ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (side == Side::Server) {
        // Only a server meets strangers; a client keeps its context's observer.
        ::SSL_set_msg_callback(ssl_, &TlsStream::on_message);
        ::SSL_set_msg_callback_arg(ssl_, this);
        ::SSL_set_accept_state(ssl_);
    } else {
        ::SSL_set_connect_state(ssl_);
    }
}

TlsStream::~TlsStream() { ::SSL_free(ssl_); }

void TlsStream::use_large_pieces() {
    large_ = true;
    // Bulk traffic would free and take the record buffers for every piece.
    ::SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    pending_.reserve(kMaxWritePiece + 8 * 1024);
    sending_.reserve(kMaxWritePiece + 8 * 1024);
}

std::size_t TlsStream::buffered_capacity() const {
    return (in_ ? in_size_ : 0) + pending_.capacity() + sending_.capacity();
}

TlsStream::Outcome TlsStream::handshake_step() {
    ::ERR_clear_error();
    const int ret = ::SSL_do_handshake(ssl_);
    if (ret == 1 && !failure_) {
        handshake_done_ = true;
        drop_spent_input();
        drop_spent_output();
        return {};
    }
    if (!failure_ && ::SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) return {Step::WantRead, 0, {}};
    return failed(ret);
}

TlsStream::Outcome TlsStream::failed(int ret) {
    if (failure_) {
        ::ERR_clear_error();
        return {Step::Failed, 0, failure_};
    }
    return {Step::Failed, 0, openssl_error(ssl_, ret)};
}

TlsStream::Outcome TlsStream::decrypt(char* out, std::size_t size) {
    ::ERR_clear_error();
    std::size_t n = 0;
    const int ret = ::SSL_read_ex(ssl_, out, size, &n);
    if (failure_) return failed(ret);
    if (ret == 1) return {Step::Done, n, {}};
    switch (::SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            drop_spent_input();
            drop_spent_output();
            return {Step::WantRead, 0, {}};
        case SSL_ERROR_ZERO_RETURN: return {Step::Closed, 0, {}};
        default: return failed(ret);
    }
}

TlsStream::Outcome TlsStream::encrypt(const char* data, std::size_t size) {
    size = std::min(size, kMaxWritePiece);
    if (size == 0) return {};
    ::ERR_clear_error();
    std::size_t n = 0;
    const int ret = ::SSL_write_ex(ssl_, data, size, &n);
    if (ret == 1 && !failure_) return {Step::Done, n, {}};
    return failed(ret);
}

std::error_code TlsStream::queue_close_alert() {
    // Queued once; a second SSL_shutdown would wait for the peer's alert.
    if ((::SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return {};
    ::ERR_clear_error();
    const int ret = ::SSL_shutdown(ssl_);
    if (failure_) return failure_;
    if (ret >= 0) return {};
    const int kind = ::SSL_get_error(ssl_, ret);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ::ERR_clear_error();
        return {};
    }
    return openssl_error(ssl_, ret);
}

std::error_code TlsStream::shutdown_sending() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec.clear();
    return ec;
}

asio::mutable_buffer TlsStream::free_input() {
    const std::size_t size = large_ ? kLargePiece : kSmallPiece;
    if (!in_ || in_size_ != size) {
        in_ = std::make_unique<char[]>(size);
        in_size_ = size;
    }
    in_begin_ = in_end_ = 0;
    return asio::buffer(in_.get(), in_size_);
}

bool TlsStream::waits_before_reading() const {
#if defined(_WIN32)
    // Overlapped reads: there is no readiness to wait for.
    return false;
#else
    return !large_ && !in_;
#endif
}

void TlsStream::drop_spent_input() {
    // A read of the socket in flight writes into the piece.
    if (large_ || filling_ || !in_ || in_begin_ != in_end_) return;
    in_.reset();
    in_size_ = in_begin_ = in_end_ = 0;
}

void TlsStream::drop_spent_output() {
    if (large_) return;
    if (!sending_now_) {
        std::vector<char>().swap(sending_);
        if (pending_.empty()) std::vector<char>().swap(pending_);
    }
}

void TlsStream::stop_sending() {
    sending_now_ = false;
    drop_spent_output();
    sent_.cancel();
}

std::error_code TlsStream::ReadOp::truncated() { return asio::ssl::error::stream_truncated; }

}  // namespace qorvex::tls
