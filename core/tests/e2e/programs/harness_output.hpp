#pragma once
// What the service harnesses (velket_harness, velket_harness_win) share: whole
// output lines from any thread, log records as "log <level> <target> <msg>",
// the tablets table, and the way out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/log.hpp"
#include "keys/input_key.hpp"
#include "lib/start.hpp"
#include "platform/platform.hpp"
#include "server/state.hpp"

namespace harness {

using namespace qorvex;

inline const auto g_start = std::chrono::steady_clock::now();

// Every output line goes through here: whole lines, flushed, from any thread.
inline void out(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string one_line(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

inline const char* level_word(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return "trace";
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "warn";
        case spdlog::level::err: return "error";
        case spdlog::level::critical: return "critical";
        default: return "off";
    }
}

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        out(fmt::format("log {} {} {}", level_word(msg.level),
                        std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        one_line(std::string(msg.payload.begin(), msg.payload.end()))));
    }
    void flush_() override {}
};

[[noreturn]] inline void finish(int status) {
    std::fflush(stdout);
    // Worker, presser and watch threads are never joined, as in the program.
    std::_Exit(status);
}

inline void print_tablets(const server::ServerState& state) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(state.tablets_mutex);
        for (const auto& [id, tablet] : state.tablets) {
            lines.push_back(fmt::format("tablet {} {} {}", id, tablet.role, one_line(tablet.name)));
        }
    }
    out(fmt::format("tablets {}", lines.size()));
    for (const auto& l : lines) out(l);
}

// A platform that tells the test about every input event as it is sent, and
// otherwise is the platform it wraps.
template <typename Inner>
class EchoingPlatform final : public platform::Platform {
public:
    void send_input(const keys::InputKey& key, bool down) override {
        inner.send_input(key, down);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
        out(fmt::format("input {} {} {}", keys::debug_text(key), down ? "down" : "up", ms.count()));
    }
    std::optional<platform::GameProcess> game_process() override { return inner.game_process(); }
    bool game_focused() override { return inner.game_focused(); }
    bool watch_keys(std::shared_ptr<platform::WatchedKeys> watched, Sender<platform::KeyEvent> events) override {
        return inner.watch_keys(std::move(watched), std::move(events));
    }

    Inner inner;
};

// Runs the service on a data folder as the desktop program does (one
// io_context on a few worker threads), writing settings_json there first
// when given, with every log record on standard output. Prints
// "listening <port>", or "error <text>" and ends the process.
inline server::Core run_service(const std::filesystem::path& data_dir, const char* settings_json,
                                std::shared_ptr<platform::Platform> platform) {
    if (settings_json != nullptr) {
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        std::ofstream(data_dir / "settings.json", std::ios::binary) << settings_json;
    }
    log::set_stderr(false);
    log::add_sink(std::make_shared<StdoutSink>());

    // Never destroyed: the workers run until the process ends.
    auto* io = new asio::io_context;
    auto* work = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
    (void)work;
    for (int i = 0; i < 3; ++i) std::thread([io] { io->run(); }).detach();

    auto started = asio::co_spawn(*io, lib::start_core(data_dir, std::move(platform)), asio::use_future).get();
    if (!started) {
        out("error " + one_line(started.error().text));
        finish(1);
    }
    out(fmt::format("listening {}", started->port));
    return std::move(*started);
}

}  // namespace harness
