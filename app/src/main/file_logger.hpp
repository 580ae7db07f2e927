#pragma once
// The log file: the program's own records (targets beginning with "qorvex" or
// "drevmoor") of level info or more severe, one line each:
// "{seconds since 1970} [{INFO|WARN|ERROR}] {message}\n". One lock covers the
// clock read and the write, so lines of different threads never mix and their
// seconds never go back. Nothing is buffered here: a line goes to the system
// before log() returns. A failed write is ignored; the next line is tried.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace velket {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class FileLogger final : public spdlog::sinks::sink {
public:
    // file may be null (the log file could not be opened): lines go nowhere.
    // The logger owns the file and closes it only when it goes.
    explicit FileLogger(std::FILE* file, WallClock clock = std::chrono::system_clock::now);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // True for info, warn, error and critical; the target is not looked at.
    static bool enabled(spdlog::level::level_enum level);
    // Whether a record of this target belongs in the file.
    static bool ours(std::string_view target);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex mutex_;
    std::FILE* file_;
    WallClock clock_;
};

// Makes logger the process's one log output (nothing else, no standard
// error) at level info. Only the first call has an effect: true when it
// installed this logger.
bool install_file_logger(std::shared_ptr<FileLogger> logger);

}  // namespace velket
