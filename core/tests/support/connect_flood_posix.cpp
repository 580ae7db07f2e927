#include "support/connect_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace qorvex::test {

ConnectFlood::ConnectFlood(Options options) : options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

ConnectFlood::~ConnectFlood() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ConnectFlood::raise_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

bool ConnectFlood::wait_opened(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return opened_; });
}

int ConnectFlood::open_one(const std::string& source) {
    ++connects_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++failures_;
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connect without waiting for it to complete: a stranger does not wait.
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ++failures_;
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Connects in flight at once while the first round is opened: well inside the
// service's listen backlog (128), also with a few floods side by side, so that
// the system drops no one's SYN (a dropped one is sent again only a second
// later). The flood stands for connections that are held, not for a burst.
constexpr std::size_t kOpeningChunk = 24;
// A connect completes on this side before the service has accepted it, so
// before the next chunk the flood also waits for the service's accept queue
// to come down to this.
constexpr unsigned long kQueueBeforeNextChunk = 16;

// How many connections wait in the accept queue of the listening socket on
// `port` (its receive-queue column in /proc/net/tcp), or none where the
// system does not tell.
std::optional<unsigned long> accept_queue(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        const auto sep = queues.find(':');
        if (sep == std::string::npos) return std::nullopt;
        return std::stoul(queues.substr(sep + 1), nullptr, 16);
    }
    return std::nullopt;
}

void wait_accepted(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto queued = accept_queue(port);
        if (!queued || *queued <= kQueueBeforeNextChunk) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits until every connect of `fds` has completed (or failed), at most `limit`.
void wait_connected(const int* fds, std::size_t n, std::chrono::milliseconds limit) {
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < n; ++i) {
        if (fds[i] >= 0) polls.push_back({fds[i], POLLOUT, 0});
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t pending = polls.size();
    while (pending > 0 && std::chrono::steady_clock::now() < until) {
        if (::poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) return;
        for (pollfd& p : polls) {
            if (p.fd >= 0 && p.revents != 0) {
                p.fd = -1;
                --pending;
            }
        }
    }
}

}  // namespace

void ConnectFlood::run() {
    std::vector<const std::string*> sources{&options_.source};
    for (const std::string& more : options_.more_sources) sources.push_back(&more);
    const std::size_t all = options_.connections * sources.size();
    for (std::size_t i = 0; i < all; ++i) {
        // Source by source in turn.
        const std::string& source = *sources[i % sources.size()];
        fds_.push_back(open_one(source));
        sources_.push_back(&source);
        if (fds_.size() % kOpeningChunk == 0 || i + 1 == all) {
            const std::size_t chunk = (fds_.size() - 1) % kOpeningChunk + 1;
            wait_connected(fds_.data() + fds_.size() - chunk, chunk, std::chrono::seconds(3));
            wait_accepted(options_.port, std::chrono::seconds(3));
        }
    }
    const auto until = std::chrono::steady_clock::now() + options_.limit;
    std::unique_lock lock(mutex_);
    opened_ = true;
    cv_.notify_all();
    if (options_.renew_when_closed && !fds_.empty()) {
        renew_when_closed(lock, until);
    } else if (!options_.renew_every || fds_.empty()) {
        cv_.wait_until(lock, until, [this] { return stop_; });
    } else {
        const auto step = *options_.renew_every / static_cast<long>(fds_.size());
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !stop_ && std::chrono::steady_clock::now() < until; i = (i + 1) % fds_.size()) {
            next += step;
            if (cv_.wait_until(lock, std::min(next, until), [this] { return stop_; })) break;
            if (fds_[i] >= 0) ::close(fds_[i]);
            fds_[i] = open_one(*sources_[i]);
        }
    }
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ConnectFlood::renew_when_closed(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until) {
    std::vector<pollfd> polls(fds_.size());
    auto next_open = std::chrono::steady_clock::now();
    const auto reopen = [&](std::size_t i) {
        if (options_.max_rate) {
            std::this_thread::sleep_until(next_open);
            next_open = std::max(next_open, std::chrono::steady_clock::now() - std::chrono::milliseconds(10)) +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(1.0 / *options_.max_rate));
        }
        fds_[i] = open_one(*sources_[i]);
    };
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            // A connect that failed at once is tried again at the next turn.
            polls[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
        }
        const int ready = ::poll(polls.data(), polls.size(), 20);
        for (std::size_t i = 0; ready > 0 && i < fds_.size(); ++i) {
            if (fds_[i] >= 0 && polls[i].revents == 0) continue;
            // Closed, reset or refused: nothing was ever sent, so anything
            // readable is the end of the stream.
            if (fds_[i] >= 0) ::close(fds_[i]);
            reopen(i);
        }
        if (ready == 0) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) reopen(i);
            }
        }
        lock.lock();
    }
}

}  // namespace qorvex::test
