/*
 * Writes the program's own spdlog records of level info and above to a file as timestamped lines.
 * log() drops records by level and by target prefix before taking the lock, then, under the mutex,
 * reads the clock and writes the formatted line with one fwrite. install_file_logger turns off
 * standard error output and adds the logger as a sink, once per process.
 */
#include "main/file_logger.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/log.hpp"

namespace velket {

namespace {

const char* level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical: return "ERROR";
        default: return "INFO";
    }
}

}  // namespace

FileLogger::FileLogger(std::FILE* file, WallClock clock) : file_(file), clock_(std::move(clock)) {
    set_level(spdlog::level::info);
}

FileLogger::~FileLogger() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FileLogger::enabled(spdlog::level::level_enum level) {
    return level >= spdlog::level::info && level < spdlog::level::off;
}

bool FileLogger::ours(std::string_view target) {
    return target.starts_with("qorvex") || target.starts_with("drevmoor");
}

void FileLogger::log(const spdlog::details::log_msg& msg) {
    if (!enabled(msg.level)) return;
    if (!ours(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    auto since_epoch = clock_().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock before 1970 gives a negative count; such lines carry 0 seconds instead.
    if (since_epoch.count() < 0) seconds = 0;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{} [{}] {}\n", seconds, level_word(msg.level),
                   std::string_view(msg.payload.data(), msg.payload.size()));
    // The stream is unbuffered: this is one write to the file's end.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) std::clearerr(file_);
}

bool install_file_logger(std::shared_ptr<FileLogger> logger) {
    static std::atomic<bool> installed{false};
    // exchange returns the earlier value, so every later call sees true and returns false, and its
    // logger is never added.
    if (installed.exchange(true)) return false;
    qorvex::log::set_stderr(false);
    qorvex::log::add_sink(std::move(logger));
    return true;
}

}  // namespace velket
