// velket_harness: runs the tablet service as the desktop program does (one
// io_context on a few worker threads, start_core on a data folder), with the
// recording platform in place of the game, for the end-to-end tests. Built
// with the tests, never installed.
//
// Usage: velket_harness <data folder> [settings.json text]
//
// Standard output, one line each, flushed:
//   listening <port>             once the service runs
//   error <text>                 when it could not start (exit status 1)
//   input <key> <down|up> <ms>   every input event sent to the game; <key> is
//                                debug_text of the key, ms since the start
//   log <level> <target> <msg>   every log record
//   tablets <n>                  answer to "tablets", followed by n lines
//   tablet <id> <role> <name>
//   key <0|1>                    answer to "key": whether the watch took it
//   rotated ok | rotated <error> answer to "new_pairing_code"
//   watching <n>                 answer to "watching": how often the service
//                                started the key watch
//   bye                          answer to "quit"
// Standard input, one command a line:
//   focus 0|1                    the game's window in front or not
//   game <exe path> | game none  the running game's executable
//   key <scan> <ext 0|1> <down|up>   the player presses or lets go of a key
//   tablets                      print the registered tablets
//   watching                     print how often the key watch was started
//   new_pairing_code             replace the pairing key, as the status page does
//   quit                         end the process (also at end of input)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/block_on.hpp"
#include "common/log.hpp"
#include "keys/input_key.hpp"
#include "lib/pairing_code.hpp"
#include "lib/start.hpp"
#include "platform/recording_platform.hpp"
#include "server/state.hpp"

namespace {

using namespace qorvex;

const auto g_start = std::chrono::steady_clock::now();

// Every output line goes through here: whole lines, flushed, from any thread.
void out(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string one_line(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

const char* level_word(spdlog::level::level_enum l) {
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

// The recording platform, telling the test about every input event as it
// happens.
class HarnessPlatform final : public platform::Platform {
public:
    void send_input(const keys::InputKey& key, bool down) override {
        rec.send_input(key, down);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
        out(fmt::format("input {} {} {}", keys::debug_text(key), down ? "down" : "up", ms.count()));
    }
    std::optional<platform::GameProcess> game_process() override { return rec.game_process(); }
    bool game_focused() override { return rec.game_focused(); }
    bool watch_keys(std::shared_ptr<platform::WatchedKeys> watched, Sender<platform::KeyEvent> events) override {
        return rec.watch_keys(std::move(watched), std::move(events));
    }

    platform::RecordingPlatform rec;
};

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    // Worker, presser and watch threads are never joined, as in the program.
    std::_Exit(status);
}

void print_tablets(const server::ServerState& state) {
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

void run_commands(HarnessPlatform& platform, const server::Core& core) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "focus") {
            int on = 0;
            in >> on;
            platform.rec.set_focused(on != 0);
        } else if (cmd == "game") {
            std::string path;
            std::getline(in >> std::ws, path);
            if (path == "none") {
                platform.rec.set_game(std::nullopt);
            } else {
                platform.rec.set_game(std::filesystem::path(path));
            }
        } else if (cmd == "key") {
            unsigned scan = 0;
            int ext = 0;
            std::string dir;
            in >> scan >> ext >> dir;
            bool sent =
                platform.rec.press_key(keys::InputKey::key(static_cast<std::uint16_t>(scan), ext != 0), dir == "down");
            out(fmt::format("key {}", sent ? 1 : 0));
        } else if (cmd == "new_pairing_code") {
            auto rotated = lib::rotate_pairing_key(*core.state, *core.data_dir);
            out(rotated ? std::string("rotated ok") : "rotated " + one_line(rotated.error().text));
        } else if (cmd == "watching") {
            out(fmt::format("watching {}", platform.rec.watch_calls()));
        } else if (cmd == "tablets") {
            print_tablets(*core.state);
        } else if (cmd == "quit") {
            out("bye");
            finish(0);
        } else if (!cmd.empty()) {
            out("unknown " + one_line(line));
        }
    }
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        out("error usage: velket_harness <data folder> [settings.json text]");
        return 2;
    }
    std::filesystem::path data_dir = argv[1];
    if (argc >= 3) {
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        std::ofstream(data_dir / "settings.json", std::ios::binary) << argv[2];
    }
    log::set_stderr(false);
    log::add_sink(std::make_shared<StdoutSink>());

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    for (int i = 0; i < 3; ++i) std::thread([&io] { io.run(); }).detach();

    auto platform = std::make_shared<HarnessPlatform>();
    auto started = block_on(io.get_executor(), lib::start_core(data_dir, platform));
    if (!started) {
        out("error " + one_line(started.error().text));
        finish(1);
    }
    out(fmt::format("listening {}", started->port));
    run_commands(*platform, *started);
}
