/*
 * Runs a child program with its standard input and output on pipes, writes command lines to it,
 * and parses its output on a reader thread into state shared under one mutex and condition
 * variable: raw lines, the port, an error, input events and log lines. start puts the harness path
 * and data folder ahead of the caller's arguments and hands off to start_program, which spawns the
 * child and starts read_loop. Every wait method blocks on the same condition variable, which
 * on_line and the end of read_loop notify. ask, and tablets, player_key and wait_tablets built on
 * it, pair a written command with the first matching line after it.
 */
#include "harness_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

// posix_spawnp below is given this so the child inherits the test's environment.
extern char** environ;

namespace qorvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string key_text(std::uint16_t scan, bool extended) {
    // Doubled braces print literal braces around the two values.
    return fmt::format("Key {{ scan: {}, extended: {} }}", scan, extended);
}

std::filesystem::path HarnessProcess::program() {
    // The folder is fixed at compile time by the VELKET_BINARY_DIR macro.
    return std::filesystem::path(VELKET_BINARY_DIR) / "core" / "velket_harness";
}

std::expected<std::unique_ptr<HarnessProcess>, std::string> HarnessProcess::start(const std::filesystem::path& data_dir,
                                                                                  std::vector<std::string> args) {
    std::vector<std::string> argv{program().string(), data_dir.string()};
    for (auto& a : args) argv.push_back(std::move(a));
    return start_program(std::move(argv));
}

std::expected<std::unique_ptr<HarnessProcess>, std::string> HarnessProcess::start_program(
    std::vector<std::string> argv_s) {
    // Commands written after the harness ended must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    if (argv_s.empty()) return std::unexpected(std::string("no program"));
    const std::string prog = argv_s.front();
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies onto fds 0 and
    // 1 do not carry the flag, so the child keeps exactly those.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    std::vector<char*> argv;
    // The pointers refer into argv_s, which outlives the spawn call.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then closes the child's ends, so a read on out_fd_ sees end of file once the
    // child's output closes and a write on in_fd_ fails once the child has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return std::unexpected(fmt::format("spawn {}: {}", prog, std::strerror(rc)));
    }
    std::unique_ptr<HarnessProcess> h(new HarnessProcess());
    h->pid_ = pid;
    h->in_fd_ = in_pipe[1];
    h->out_fd_ = out_pipe[0];
    // The thread uses the object until read_loop returns; the destructor joins it before the
    // object is destroyed.
    h->reader_ = std::thread([p = h.get()] { p->read_loop(); });
    return h;
}

HarnessProcess::~HarnessProcess() {
    // quit runs before in_fd_ is closed because it writes "quit" through that fd.
    if (pid_ > 0 && !exited_) quit(std::chrono::milliseconds(3000));
    if (in_fd_ >= 0) ::close(in_fd_);
    // Joined before out_fd_ is closed, since the reader may still be blocked reading from it; it
    // returns when the child's output ends.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

void HarnessProcess::read_loop() {
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Partial lines stay in pending across reads: reading "listening 4" and then "2\r\nx"
        // reports "listening 42" and keeps "x" for the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            auto end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
            on_line(pending.substr(start, end - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    std::lock_guard lock(mu_);
    // Set under the lock so waiters that check eof_ in their predicates see it and stop waiting.
    eof_ = true;
    cv_.notify_all();
}

void HarnessProcess::on_line(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    std::string_view s = line;
    if (starts_with(s, "listening ")) {
        port_ = static_cast<std::uint16_t>(std::stoul(line.substr(10)));
    } else if (starts_with(s, "error ")) {
        error_ = line.substr(6);
    } else if (starts_with(s, "input ")) {
        // input <key text with blanks> <down|up> <ms>
        auto last = s.rfind(' ');
        // For "input Key { scan: 63, extended: false } down 120", last is the blank before 120 and
        // mid the blank before down, so the key may contain blanks; mid > 6 demands a non-empty
        // key.
        auto mid = s.rfind(' ', last - 1);
        if (last != std::string_view::npos && mid != std::string_view::npos && mid > 6) {
            InputEvent e;
            e.key = std::string(s.substr(6, mid - 6));
            e.down = s.substr(mid + 1, last - mid - 1) == "down";
            e.ms = std::stol(std::string(s.substr(last + 1)));
            inputs_.push_back(std::move(e));
        }
    } else if (starts_with(s, "log ")) {
        // "log <level> <target> <message>": a ends the level, b ends the target, and the message
        // keeps its blanks; lines lacking either blank are kept in lines_ only.
        auto a = s.find(' ', 4);
        auto b = a == std::string_view::npos ? a : s.find(' ', a + 1);
        if (b != std::string_view::npos) {
            logs_.push_back(
                LogLine{std::string(s.substr(4, a - 4)), std::string(s.substr(a + 1, b - a - 1)), line.substr(b + 1)});
        }
    }
    // Every line wakes every waiter so each one re-checks its own predicate.
    cv_.notify_all();
}

std::expected<std::uint16_t, std::string> HarnessProcess::wait_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return port_ || error_ || eof_; });
    // A port wins over an error line when both arrived before the wake-up.
    if (port_) return *port_;
    if (error_) return std::unexpected(*error_);
    return std::unexpected(eof_ ? std::string("the harness ended without listening")
                                : std::string("the harness did not say it listens"));
}

bool HarnessProcess::command(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::string_view rest = s;
    // Loops over partial writes; with SIGPIPE ignored, a write after the child has gone returns an
    // error and this gives false.
    while (!rest.empty()) {
        ssize_t n = ::write(in_fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<InputEvent> HarnessProcess::inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
}

std::vector<LogLine> HarnessProcess::logs() const {
    std::lock_guard lock(mu_);
    return logs_;
}

std::string HarnessProcess::transcript() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

std::vector<std::string> HarnessProcess::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool HarnessProcess::wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns the predicate's last result; pred runs with mu_ held.
    return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

bool HarnessProcess::wait_inputs(const std::function<bool(const std::vector<InputEvent>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(inputs_); });
}

bool HarnessProcess::wait_logs(const std::function<bool(const std::vector<LogLine>&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(logs_); });
}

std::optional<LogLine> HarnessProcess::wait_log(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::optional<LogLine> found;
    wait_logs(
        [&](const std::vector<LogLine>& logs) {
            for (const auto& l : logs) {
                if (l.message.find(needle) != std::string::npos) {
                    found = l;
                    return true;
                }
            }
            return false;
        },
        timeout);
    // Empty on timeout; otherwise the earliest matching line in arrival order.
    return found;
}

std::optional<std::string> HarnessProcess::ask(std::string_view command_line, std::string_view answer,
                                               std::chrono::milliseconds timeout) {
    std::size_t before;
    {
        std::lock_guard lock(mu_);
        // The count taken before writing means an older line with the same prefix is never taken
        // as this command's answer.
        before = lines_.size();
    }
    if (!command(command_line)) return std::nullopt;
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        for (std::size_t i = before; i < lines_.size(); ++i) {
            if (starts_with(lines_[i], answer)) {
                found = lines_[i];
                return true;
            }
        }
        // End of output stops the wait early, with no answer found.
        return eof_;
    });
    return found;
}

std::optional<bool> HarnessProcess::player_key(std::uint16_t scan, bool extended, bool down) {
    // For example, scan 63 pressed sends "key 63 0 down"; only the exact answer "key 1" counts as
    // taken.
    auto a = ask(fmt::format("key {} {} {}", scan, extended ? 1 : 0, down ? "down" : "up"), "key ");
    if (!a) return std::nullopt;
    return *a == "key 1";
}

std::optional<std::size_t> HarnessProcess::tablets(std::chrono::milliseconds timeout) {
    auto a = ask("tablets", "tablets ", timeout);
    if (!a) return std::nullopt;
    // Skips the eight characters of "tablets ".
    return std::stoul(a->substr(8));
}

bool HarnessProcess::wait_tablets(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each try has its own 2 s answer timeout, so the whole wait can run past the deadline by
        // up to that much.
        auto count = tablets();
        if (count && *count == n) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int HarnessProcess::quit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || exited_) return -1;
    command("quit");
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 10 ms without blocking so the deadline can be checked; after it passes the
        // child gets SIGKILL and is reaped by a blocking wait.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            exited_ = true;
            return -1;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // exited_ is set on every path so the destructor never quits twice; an exit by signal also
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qorvex::e2e
