#pragma once
// Runs the service harness (programs/velket_harness.cpp) as a child process,
// scripts it through its standard input and collects what it reports on its
// standard output: the listening port, every input event the service sent to
// the game, and its log lines.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorvex::e2e {

struct InputEvent {
    std::string key;  // debug_text of the key, e.g. "Key { scan: 63, extended: false }"
    bool down = false;
    long ms = 0;  // since the harness started
};

struct LogLine {
    std::string level;  // "info", "warn", "error", ...
    std::string target;
    std::string message;
};

// The text the harness prints for a keyboard key.
std::string key_text(std::uint16_t scan, bool extended = false);

class HarnessProcess {
public:
    // Starts the harness on a data folder; extra arguments are passed on.
    static std::expected<std::unique_ptr<HarnessProcess>, std::string> start(const std::filesystem::path& data_dir,
                                                                             std::vector<std::string> args = {});
    // Starts any program that speaks in lines the same way (argv[0] is looked
    // up in PATH). A CR before each LF, as Windows programs write, is dropped.
    static std::expected<std::unique_ptr<HarnessProcess>, std::string> start_program(std::vector<std::string> argv);
    ~HarnessProcess();
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    static std::filesystem::path program();

    // The port from "listening <port>", or the text of "error <text>" (or of
    // the harness ending or staying silent).
    std::expected<std::uint16_t, std::string> wait_listening(std::chrono::milliseconds timeout);

    // Writes one command line to the harness.
    bool command(std::string_view line);

    std::vector<InputEvent> inputs() const;
    std::vector<LogLine> logs() const;
    // Every output line so far, for failure messages.
    std::string transcript() const;
    std::vector<std::string> lines() const;
    // Waits until pred holds for the output lines so far.
    bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout) const;

    // Waits until pred holds for the collected inputs or logs.
    bool wait_inputs(const std::function<bool(const std::vector<InputEvent>&)>& pred,
                     std::chrono::milliseconds timeout) const;
    bool wait_logs(const std::function<bool(const std::vector<LogLine>&)>& pred,
                   std::chrono::milliseconds timeout) const;
    // The first log line whose message contains needle, waiting for it.
    std::optional<LogLine> wait_log(std::string_view needle, std::chrono::milliseconds timeout) const;

    // Sends a command and waits for the first line after it that starts with
    // `answer` (the prefix is kept).
    std::optional<std::string> ask(std::string_view command, std::string_view answer,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    // The player presses (down) or lets go of a keyboard key; whether the key
    // watch took the event.
    std::optional<bool> player_key(std::uint16_t scan, bool extended, bool down);

    // Asks for the table of registered tablets ("tablets" command) and waits
    // for the answer: the number of entries.
    std::optional<std::size_t> tablets(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Polls the table until it holds n entries.
    bool wait_tablets(std::size_t n, std::chrono::milliseconds timeout);

    // "quit", then waits for the process; kills it when it does not end.
    // Gives the exit status, or -1 when it had to be killed.
    int quit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    HarnessProcess() = default;
    void read_loop();
    void on_line(const std::string& line);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::thread reader_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<InputEvent> inputs_;
    std::vector<LogLine> logs_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> error_;
    bool eof_ = false;
    bool exited_ = false;
};

}  // namespace qorvex::e2e
