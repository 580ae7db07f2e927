#pragma once
// Helpers of the side-by-side benchmarks (bench_relay, bench_round_trips):
// the service in a child process, other programs started beside it, the CPU
// and threads of a process read from /proc, and a small blocking TLS client
// on loopback that offers exactly one cipher suite and one group, so that
// every server it talks to ends up with the same crypto.
//
// Header-only: each bench/*.cpp is a program of its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/runtime.hpp"
#include "lib/start.hpp"
#include "platform/platform.hpp"

namespace bench {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What every TLS connection of the benchmarks speaks. P-256, because socat
// 1.7 offers no other group and has no option to choose one.
inline constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
inline constexpr const char* kGroup = "P-256";
inline constexpr const char* kGroupOpenSsl = "prime256v1";
// The same cipher and group in TLS 1.2, for the certificate's ECDSA key.
inline constexpr const char* kSuite12 = "ECDHE-ECDSA-AES128-GCM-SHA256";

enum class TlsVersion { Tls13, Tls12 };

inline const char* name(TlsVersion v) { return v == TlsVersion::Tls13 ? "TLS 1.3" : "TLS 1.2"; }

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::fflush(stderr);
    // Children (service, relays) are killed by the process group's end below.
    ::kill(0, SIGTERM);
    std::_Exit(1);
}

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Processes

// CPU time (user + system) a process has used so far, in seconds; from
// /proc/<pid>/stat, so threads that already ended are included. Resolution:
// one clock tick (10 ms): measure long enough.
inline double process_cpu_s(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Fields 3.. of stat; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of the threads a process has now, in seconds, to the nanosecond
// (the first field of each /proc/<pid>/task/<tid>/schedstat). Threads that
// ended are not counted: for processes whose threads live on.
inline double threads_cpu_s(pid_t pid) {
    std::uint64_t ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t run = 0;
        if (in >> run) ns += run;
    }
    return double(ns) / 1e9;
}

// The names of a process's threads, one entry each.
inline std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string thread_summary(pid_t pid) {
    std::map<std::string, int> counts;
    auto names = thread_names(pid);
    for (const auto& n : names) ++counts[n];
    std::string out = fmt::format("{} threads:", names.size());
    for (const auto& [name, n] : counts) out += n > 1 ? fmt::format(" {} x{}", name, n) : fmt::format(" {}", name);
    return out;
}

// A program started with fork + exec; killed when this object goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }

    static Child exec(const std::vector<std::string>& argv) {
        pid_t pid = ::fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            std::_Exit(127);
        }
        return Child(pid);
    }

    pid_t pid() const { return pid_; }
    // Reaped by the caller.
    void forget() { pid_ = -1; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// System calls a process makes while counting is on, as `perf stat` counts
// them: the raw_syscalls:sys_enter tracepoint over every thread the process
// has when the counter attaches. The tracepoint costs each system call a
// little, so counting is a pass of its own, never one whose rate is taken.
class SyscallCounter {
public:
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter() {
        if (ctl_ >= 0) ::close(ctl_);
        if (ack_ >= 0) ::close(ack_);
        perf_.stop();
        std::error_code ignored;
        std::filesystem::remove(out_, ignored);
    }

    // Attached with counting off; none when perf cannot be started.
    static std::unique_ptr<SyscallCounter> attach(pid_t pid, const std::filesystem::path& out) {
        int ctl[2], ack[2];
        if (::pipe2(ctl, O_CLOEXEC) != 0) return nullptr;
        if (::pipe2(ack, O_CLOEXEC) != 0) {
            ::close(ctl[0]);
            ::close(ctl[1]);
            return nullptr;
        }
        // perf's ends at fixed numbers in the child (dup2 leaves them open
        // across exec); ours stay close-on-exec.
        constexpr int kCtl = 100, kAck = 101;
        pid_t child = ::fork();
        if (child < 0) fail("fork");
        if (child == 0) {
            ::dup2(ctl[0], kCtl);
            ::dup2(ack[1], kAck);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string p = std::to_string(pid), o = out.string(),
                              control = fmt::format("--control=fd:{},{}", kCtl, kAck);
            ::execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--delay=-1", control.c_str(), "-o",
                     o.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(ctl[0]);
        ::close(ack[1]);
        auto c = std::unique_ptr<SyscallCounter>(new SyscallCounter(Child(child), ctl[1], ack[0], out));
        return c;
    }

    bool enable() { return command("enable\n"); }
    bool disable() { return command("disable\n"); }

    // Ends perf; the count, or none when perf gave none.
    std::optional<std::uint64_t> finish() {
        if (perf_.pid() <= 0) return std::nullopt;
        ::kill(perf_.pid(), SIGINT);
        int status = 0;
        ::waitpid(perf_.pid(), &status, 0);
        perf_.forget();
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
            try {
                return std::stoull(line.substr(0, line.find(',')));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

private:
    SyscallCounter(Child perf, int ctl, int ack, std::filesystem::path out)
        : perf_(std::move(perf)), ctl_(ctl), ack_(ack), out_(std::move(out)) {}

    // Sends a command and waits (5 s at most) for perf's "ack".
    bool command(std::string_view cmd) {
        if (::write(ctl_, cmd.data(), cmd.size()) != ssize_t(cmd.size())) return false;
        std::string got;
        const auto until = SteadyClock::now() + 5s;
        while (got.find("ack\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
            pollfd p{ack_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
            char buf[16];
            ssize_t n = ::read(ack_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, std::size_t(n));
        }
        return true;
    }

    Child perf_;
    int ctl_ = -1, ack_ = -1;
    std::filesystem::path out_;
};

// ---------------------------------------------------------------------------
// Sockets

inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Whether something accepts on the port yet.
inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
    const auto until = SteadyClock::now() + timeout;
    while (SteadyClock::now() < until) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail("free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// A blocking TLS client over a non-blocking socket. One suite, one group,
// no certificate check (loopback only, the benchmarks start every server).

class TlsClient {
public:
    ~TlsClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Speaks exactly `version`, with kSuite (1.3) or kSuite12 (1.2).
    static std::unique_ptr<TlsClient> connect(std::uint16_t port, TlsVersion version = TlsVersion::Tls13) {
        auto c = std::unique_ptr<TlsClient>(new TlsClient());
        c->fd_ = connect_loopback(port);
        if (c->fd_ < 0) return nullptr;
        ::fcntl(c->fd_, F_SETFL, O_NONBLOCK);
        c->ctx_ = SSL_CTX_new(TLS_client_method());
        const int v = version == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(c->ctx_, v);
        SSL_CTX_set_max_proto_version(c->ctx_, v);
        SSL_CTX_set_ciphersuites(c->ctx_, kSuite);
        SSL_CTX_set_cipher_list(c->ctx_, kSuite12);
        SSL_CTX_set1_groups_list(c->ctx_, kGroup);
        SSL_CTX_set_read_ahead(c->ctx_, 1);
        SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
        c->ssl_ = SSL_new(c->ctx_);
        SSL_set_fd(c->ssl_, c->fd_);
        const auto until = SteadyClock::now() + 5s;
        for (;;) {
            int r = SSL_connect(c->ssl_);
            if (r == 1) return c;
            if (!c->wait(r, until)) return nullptr;
        }
    }

    std::string version() const { return SSL_get_version(ssl_); }
    // The suite the handshake settled on.
    std::string suite() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }
    std::string group() const {
        const char* name = SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_));
        return name != nullptr ? name : "?";
    }

    bool write_all(std::string_view data) {
        const auto until = SteadyClock::now() + 10s;
        while (!data.empty()) {
            std::size_t n = 0;
            int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
            if (r == 1) {
                data.remove_prefix(n);
                continue;
            }
            if (!wait(r, until)) return false;
        }
        return true;
    }

    // The next line with its LF; empty when the stream ended or 5 s passed.
    std::string read_line() {
        const auto until = SteadyClock::now() + 5s;
        for (;;) {
            if (auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
                std::string line = buf_.substr(0, lf + 1);
                buf_.erase(0, lf + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buf_.size();
            char chunk[4096];
            std::size_t n = 0;
            int r = SSL_read_ex(ssl_, chunk, sizeof chunk, &n);
            if (r == 1) {
                buf_.append(chunk, n);
                continue;
            }
            if (!wait(r, until)) return {};
        }
    }

    // Bulk in both directions at once: writes `out` bytes of `pattern`
    // (repeated) while reading until `in` bytes arrived. False on an error
    // or when 60 s pass.
    bool pump(std::size_t out, std::size_t in, std::string_view pattern) {
        const auto until = SteadyClock::now() + 60s;
        std::size_t sent = 0, got = std::min(in, buf_.size());
        buf_.clear();
        std::vector<char> chunk(64 * 1024);
        std::size_t pending = 0;  // a write to retry with the same length
        while (sent < out || got < in) {
            bool progressed = false;
            bool want_read = false, want_write = false;
            if (got < in) {
                std::size_t n = 0;
                int r = SSL_read_ex(ssl_, chunk.data(), chunk.size(), &n);
                if (r == 1) {
                    got += n;
                    progressed = true;
                } else {
                    int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_READ)
                        want_read = true;
                    else if (e == SSL_ERROR_WANT_WRITE)
                        want_write = true;
                    else
                        return false;
                }
            }
            if (sent < out) {
                std::size_t len = pending != 0 ? pending : std::min(out - sent, pattern.size());
                std::size_t n = 0;
                int r = SSL_write_ex(ssl_, pattern.data(), len, &n);
                if (r == 1) {
                    sent += n;
                    pending = 0;
                    progressed = true;
                } else {
                    pending = len;
                    int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_READ)
                        want_read = true;
                    else if (e == SSL_ERROR_WANT_WRITE)
                        want_write = true;
                    else
                        return false;
                }
            }
            if (progressed) continue;
            if (SteadyClock::now() > until) return false;
            pollfd p{fd_, short((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 100);
        }
        return true;
    }

    // The close alert, then the socket goes.
    void close() {
        SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    TlsClient() = default;

    bool wait(int r, SteadyClock::time_point until) {
        int e = SSL_get_error(ssl_, r);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, int(left)) > 0;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
    std::size_t scanned_ = 0;
};

// ---------------------------------------------------------------------------
// Certificates: the service's DER files as PEM for the other programs.

inline void der_to_pem(const std::filesystem::path& data_dir, const std::filesystem::path& cert_pem,
                       const std::filesystem::path& key_pem) {
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    std::string cert = slurp(data_dir / "cert.der"), key = slurp(data_dir / "key.der");
    auto* c = reinterpret_cast<const unsigned char*>(cert.data());
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    X509* x = d2i_X509(nullptr, &c, long(cert.size()));
    EVP_PKEY* pk = d2i_AutoPrivateKey(nullptr, &k, long(key.size()));
    if (x == nullptr || pk == nullptr) fail("cert.der / key.der");
    FILE* f = std::fopen(cert_pem.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_pem.c_str(), "w");
    PEM_write_PrivateKey(f, pk, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    ::chmod(key_pem.c_str(), 0600);
    X509_free(x);
    EVP_PKEY_free(pk);
}

// ---------------------------------------------------------------------------
// The service in a child process, forked before this process has threads.

struct Service {
    Child process;
    std::uint16_t port = 0;
};

// Starts the service on a data folder in a child; `make_platform` runs in the
// child. The child lives until it is killed.
inline Service fork_service(const std::filesystem::path& data_dir,
                            const std::function<std::shared_ptr<qorvex::platform::Platform>()>& make_platform) {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) fail("pipe");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::close(port_pipe[0]);
        // As the program runs it; never destroyed.
        auto* runtime = new qorvex::Runtime();
        auto core = runtime->block_on(qorvex::lib::start_core(data_dir, make_platform()));
        std::uint16_t port = core ? core->port : 0;
        if (!core) std::fprintf(stderr, "start_core: %s\n", core.error().text.c_str());
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        for (;;) ::pause();
    }
    ::close(port_pipe[1]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) fail("the service did not start");
    ::close(port_pipe[0]);
    return Service{Child(pid), port};
}

// A fresh data folder with settings.json; removed by the caller.
inline std::filesystem::path make_data_dir(const std::string& settings_json) {
    std::string templ = (std::filesystem::temp_directory_path() / "velket-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    std::ofstream(std::filesystem::path(templ) / "settings.json") << settings_json;
    return templ;
}

// ---------------------------------------------------------------------------
// Figures

struct Percentiles {
    double p50 = 0, p99 = 0;
};

inline Percentiles percentiles_us(std::vector<std::int64_t> ns) {
    if (ns.empty()) return {};
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
        return static_cast<double>(ns[i]) / 1000.0;
    };
    return {at(0.50), at(0.99)};
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline std::string load_note() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("load average {} {} {}, {} CPUs", a, b, c, std::thread::hardware_concurrency());
}

}  // namespace bench
