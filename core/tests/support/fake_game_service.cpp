#include "support/fake_game_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qorvex::e2e {

namespace {

// Binds port 0 so the kernel picks a free port, then reads it back with getsockname; `port` is
// written only on success, and on failure the socket is closed and the errno text returned.
std::expected<int, std::string> listen_loopback(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return std::unexpected("listen: " + e);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE. Any error other than EINTR, or a zero return, gives false.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// `count`, `received`, `peer_closed` and `reset` are guarded by the service's `mu_`, not by
// `write_mu`; `write_mu` only keeps whole sends on `fd` from interleaving.
struct FakeGameService::Conn {
    int fd = -1;
    std::string received;
    std::size_t count = 0;
    bool peer_closed = false;
    bool reset = false;
    std::mutex write_mu;
    std::thread thread;
};

std::expected<std::unique_ptr<FakeGameService>, std::string> FakeGameService::start(Mode mode, std::string payload) {
    // Plain new because the constructor is private and make_unique cannot reach it.
    std::unique_ptr<FakeGameService> s(new FakeGameService());
    s->mode_ = mode;
    s->payload_ = std::move(payload);
    // At most 16 connections wait unaccepted; the acceptor's raw pointer stays valid because the
    // destructor joins it before the object is freed.
    auto fd = listen_loopback(16, s->port_);
    if (!fd) return std::unexpected(fd.error());
    s->listen_fd_ = *fd;
    s->acceptor_ = std::thread([p = s.get()] { p->accept_loop(); });
    return s;
}

FakeGameService::~FakeGameService() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // shutdown() wakes the blocked accept and recv calls; the descriptors are
    // closed only once no thread uses them.
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    // The acceptor is already joined, so `conns_` no longer grows; pointers are gathered under the
    // lock and used without it, since serving threads take `mu_` to record bytes and joining them
    // while holding it would deadlock.
    std::vector<Conn*> all;
    {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) all.push_back(c.get());
    }
    // Every connection is shut down before any join, so all threads blocked in recv wake together
    // instead of one join at a time.
    for (Conn* c : all) ::shutdown(c->fd, SHUT_RDWR);
    for (Conn* c : all) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

void FakeGameService::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED means a peer gave up before being accepted; the loop keeps going. Any
            // other error, including the one after the destructor's shutdown, ends it.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        // Checked under the same lock the destructor sets it with, so no new serving thread starts
        // once destruction has begun.
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        Conn* raw = c.get();
        conns_.push_back(std::move(c));
        // The thread gets its own copy of mode and payload; `raw` stays valid because Conns are
        // never removed from `conns_` before destruction.
        raw->thread = std::thread([this, raw, mode = mode_, payload = payload_] { serve(*raw, mode, payload); });
        cv_.notify_all();
    }
}

void FakeGameService::set_mode(Mode mode, std::string payload) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    payload_ = std::move(payload);
}

// In CloseAfterSending the payload goes out and the write side is shut down before any read, so
// the peer sees data then FIN and can still send. recv returning 0 marks a FIN; any error other
// than EINTR also ends the loop and is recorded as a reset.
void FakeGameService::serve(Conn& c, Mode mode, std::string payload) {
    if (mode == Mode::CloseAfterSending) {
        std::lock_guard w(c.write_mu);
        send_all(c.fd, payload);
        ::shutdown(c.fd, SHUT_WR);
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            {
                std::lock_guard lock(mu_);
                c.count += static_cast<std::size_t>(n);
                // Discard still adds to `count` but keeps no bytes.
                if (mode != Mode::Discard) c.received.append(buf, static_cast<std::size_t>(n));
            }
            cv_.notify_all();
            if (mode == Mode::Echo) {
                std::lock_guard w(c.write_mu);
                send_all(c.fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
            continue;
        }
        {
            std::lock_guard lock(mu_);
            c.peer_closed = true;
            c.reset = n < 0;
        }
        cv_.notify_all();
        // Echo answers the peer's half-close with its own.
        if (mode == Mode::Echo) ::shutdown(c.fd, SHUT_WR);
        return;
    }
}

// The returned pointer is used after the lock is released; this holds because Conns live until the
// destructor.
FakeGameService::Conn* FakeGameService::conn(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i].get() : nullptr;
}

std::size_t FakeGameService::connections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
}

bool FakeGameService::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

std::string FakeGameService::received(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i]->received : std::string();
}

std::size_t FakeGameService::received_count(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i]->count : 0;
}

bool FakeGameService::wait_received(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return i < conns_.size() && conns_[i]->count >= n; });
}

bool FakeGameService::wait_peer_closed(std::size_t i, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return i < conns_.size() && conns_[i]->peer_closed; });
}

bool FakeGameService::peer_closed(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() && conns_[i]->peer_closed;
}

bool FakeGameService::peer_reset(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() && conns_[i]->reset;
}

bool FakeGameService::send(std::size_t i, std::string_view bytes) {
    Conn* c = conn(i);
    if (c == nullptr) return false;
    std::lock_guard w(c->write_mu);
    return send_all(c->fd, bytes);
}

bool FakeGameService::shutdown_send(std::size_t i) {
    Conn* c = conn(i);
    if (c == nullptr) return false;
    std::lock_guard w(c->write_mu);
    return ::shutdown(c->fd, SHUT_WR) == 0;
}

// Deterministic: the same n and seed always give the same bytes. Each byte is the low 8 bits of
// the state after one xorshift32 step (shifts 13, 17, 5).
std::string FakeGameService::pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& ch : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x & 0xff);
    }
    return out;
}

// Connects up to 8 non-blocking fillers. One that completes or fails within 200 ms means the queue
// still had room; the first that does neither shows SYNs are being dropped, and it stays open in
// `fillers_` to keep the queue full. On an error return `b` is destroyed, which closes every
// filler and the listener.
std::expected<std::unique_ptr<BlackHole>, std::string> BlackHole::open() {
    std::unique_ptr<BlackHole> b(new BlackHole());
    // Backlog 0: Linux still queues one connection; once that one sits
    // unaccepted, further SYNs are dropped.
    auto fd = listen_loopback(0, b->port_);
    if (!fd) return std::unexpected(fd.error());
    b->listen_fd_ = *fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(b->port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
        b->fillers_.push_back(c);
        // On loopback a connect may complete at once; that filler just occupies the queue.
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        if (errno != EINPROGRESS) return std::unexpected(fmt::format("connect: {}", std::strerror(errno)));
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return b;  // this one hangs: the queue is full
    }
    return std::unexpected(std::string("the accept queue never filled: connects to it would not hang"));
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace qorvex::e2e
