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
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/log.hpp"
#include "harness_output.hpp"
#include "keys/input_key.hpp"
#include "lib/pairing_code.hpp"
#include "lib/start.hpp"
#include "platform/recording_platform.hpp"
#include "server/state.hpp"

namespace {

using namespace qorvex;
using namespace harness;

using HarnessPlatform = EchoingPlatform<platform::RecordingPlatform>;

void run_commands(HarnessPlatform& platform, const server::Core& core) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "focus") {
            int on = 0;
            in >> on;
            platform.inner.set_focused(on != 0);
        } else if (cmd == "game") {
            std::string path;
            std::getline(in >> std::ws, path);
            if (path == "none") {
                platform.inner.set_game(std::nullopt);
            } else {
                platform.inner.set_game(std::filesystem::path(path));
            }
        } else if (cmd == "key") {
            unsigned scan = 0;
            int ext = 0;
            std::string dir;
            in >> scan >> ext >> dir;
            bool sent = platform.inner.press_key(keys::InputKey::key(static_cast<std::uint16_t>(scan), ext != 0),
                                                 dir == "down");
            out(fmt::format("key {}", sent ? 1 : 0));
        } else if (cmd == "new_pairing_code") {
            auto rotated = lib::rotate_pairing_key(*core.state, *core.data_dir);
            out(rotated ? std::string("rotated ok") : "rotated " + one_line(rotated.error().text));
        } else if (cmd == "watching") {
            out(fmt::format("watching {}", platform.inner.watch_calls()));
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
    auto platform = std::make_shared<HarnessPlatform>();
    auto core = run_service(argv[1], argc >= 3 ? argv[2] : nullptr, platform);
    run_commands(*platform, core);
}
