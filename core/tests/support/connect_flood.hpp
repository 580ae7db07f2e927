#pragma once
// A stranger on loopback: plain TCP connections to the service from one source
// address (127.0.0.x), or from each of several, held open without a byte of
// TLS, each one closed and opened again once per renewal period, or opened
// again the moment the service closes it (or held as they are). The connects
// run on a thread of their own, spread evenly over the period; it stops when
// the flood is destroyed, or by itself at its time limit. POSIX sockets only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorvex::test {

class ConnectFlood {
public:
    struct Options {
        std::string source;
        std::uint16_t port = 0;
        // Per source.
        std::size_t connections = 0;
        // Each connection is replaced once per period; none holds them.
        std::optional<std::chrono::milliseconds> renew_every;
        // Each connection is replaced as soon as the service has closed it
        // (instead of once per period).
        bool renew_when_closed = false;
        // With renew_when_closed: at most this many connects a second (none:
        // as fast as they close).
        std::optional<double> max_rate{};
        // More source addresses, each with as many connections as `source`.
        std::vector<std::string> more_sources{};
        // The thread stops by itself after this long.
        std::chrono::seconds limit{120};
    };

    explicit ConnectFlood(Options options);
    ~ConnectFlood();
    ConnectFlood(const ConnectFlood&) = delete;
    ConnectFlood& operator=(const ConnectFlood&) = delete;

    // Waits until the first round of connections has been opened.
    bool wait_opened(std::chrono::milliseconds timeout);
    // Connects started so far, and those that failed at once.
    std::size_t connects() const { return connects_; }
    std::size_t failures() const { return failures_; }

    // Raises this process's limit of open files to the hard limit, so that
    // floods of a thousand connections fit (a child process inherits it).
    static void raise_file_limit();

private:
    void run();
    void renew_when_closed(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);
    int open_one(const std::string& source);

    const Options options_;
    std::atomic<std::size_t> connects_{0};
    std::atomic<std::size_t> failures_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool opened_ = false;
    std::vector<int> fds_;
    // The source of each of fds_.
    std::vector<const std::string*> sources_;
    std::thread thread_;
};

}  // namespace qorvex::test
