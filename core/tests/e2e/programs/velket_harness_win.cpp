// velket_harness_win: the tablet service on Windows as the desktop program
// runs it, with WinPlatform, for the end-to-end tests that a Linux test drives
// under Wine. Built with the Windows tests, never installed.
//
// Usage: velket_harness_win <data folder> [settings.json text]
// A data folder that starts with "/" is a path of the Linux side, reached
// through Wine's Z: drive.
//
// Standard output, one line each (CR LF under Wine), flushed:
//   listening <port>             once the service runs
//   error <text>                 when it could not start (exit status 1)
//   input <key> <down|up> <ms>   every input event sent to the system
//   log <level> <target> <msg>   every log record
//   tablets <n> + n lines        answer to "tablets"
//   focused <0|1>                answer to "focused": game_focused now
//   bye                          answer to "quit"
// Standard input, one command a line: tablets, focused, quit (also at end of
// input).

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "harness_output.hpp"
#include "keys/input_key.hpp"
#include "platform/win/win_platform.hpp"

namespace {

using namespace qorvex;
using namespace harness;

std::filesystem::path data_folder(std::string arg) {
    if (arg.starts_with("/")) {
        for (char& c : arg) {
            if (c == '/') c = '\\';
        }
        arg = "Z:" + arg;
    }
    return std::filesystem::path(arg);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        out("error usage: velket_harness_win <data folder> [settings.json text]");
        return 2;
    }
    auto win = std::make_shared<EchoingPlatform<platform::WinPlatform>>();
    auto core = run_service(data_folder(argv[1]), argc >= 3 ? argv[2] : nullptr, win);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "tablets") {
            print_tablets(*core.state);
        } else if (line == "focused") {
            out(fmt::format("focused {}", win->game_focused() ? 1 : 0));
        } else if (line == "quit") {
            out("bye");
            finish(0);
        } else if (!line.empty()) {
            out("unknown " + one_line(line));
        }
    }
    finish(0);
}
