// What the program costs at rest: CPU clock ticks per 10 s with the window
// shown and nothing changing, then with the window hidden, beside a minimal
// GTK + WebKitGTK window with a static page measured over the same 10 s.
// Ticks are utime + stime from /proc/<pid>/stat, summed over each program and
// every process below it (WebKit's web and network processes).
// Run in a desktop: app/tests/gui/with-desktop build/app/bench_app_idle [rounds]
// VELKET_IDLE_EXE names another build of the program to measure (an older one,
// for a before-and-after figure).
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "gui/desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velket::gui;

struct Stat {
    int ppid = 0;
    long ticks = 0;
    std::string name;
};

std::map<int, Stat> all_processes() {
    std::map<int, Stat> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in(fmt::format("/proc/{}/stat", pid));
            std::string line;
            if (!std::getline(in, line)) continue;
            // The name in parentheses may hold blanks; the fields follow its ")".
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string field;
            Stat s;
            s.name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
            long utime = 0;
            long stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 4) s.ppid = std::stoi(field);
                if (i == 14) utime = std::stol(field);
                if (i == 15) stime = std::stol(field);
            }
            s.ticks = utime + stime;
            out[pid] = s;
        }
        ::closedir(d);
    }
    return out;
}

// The ticks of pid and every process below it.
long tree_ticks(const std::map<int, Stat>& procs, int pid) {
    auto it = procs.find(pid);
    long sum = it == procs.end() ? 0 : it->second.ticks;
    for (const auto& [child, s] : procs)
        if (s.ppid == pid) sum += tree_ticks(procs, child);
    return sum;
}

// "name ticks" for pid and each process below it.
std::string breakdown(const std::map<int, Stat>& before, const std::map<int, Stat>& after, int pid) {
    auto at = [](const std::map<int, Stat>& m, int p) { return m.contains(p) ? m.at(p).ticks : 0; };
    std::string out =
        fmt::format("{} {}", after.contains(pid) ? after.at(pid).name : "?", at(after, pid) - at(before, pid));
    for (const auto& [child, s] : after)
        if (s.ppid == pid) out += ", " + breakdown(before, after, child);
    return out;
}

struct Pair {
    long program = 0;
    long minimal = 0;
    std::string program_parts;
    std::string minimal_parts;
};

Pair ticks_over(std::chrono::seconds span, int program, int minimal) {
    auto before = all_processes();
    std::this_thread::sleep_for(span);
    auto after = all_processes();
    return {tree_ticks(after, program) - tree_ticks(before, program),
            tree_ticks(after, minimal) - tree_ticks(before, minimal), breakdown(before, after, program),
            breakdown(before, after, minimal)};
}

bool page_rendered(Screen& screen, const std::filesystem::path& shot) {
    auto w = screen.toplevel("Drevmoor Velket");
    if (!w || !screen.viewable(*w)) return false;
    run(fmt::format("import -window {} '{}' 2>/dev/null", *w, shot.string()));
    return read_qr(shot).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    qorvex::test::TempDir home;
    auto data_home = home / "share";
    Screen screen;
    Process tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                  "--height", "32", "--SetDockType", "false"},
                 {}, home / "trayer.txt");
    std::cout << fmt::format("clock ticks per second: {}\n", ::sysconf(_SC_CLK_TCK));
    for (int round = 1; round <= rounds; ++round) {
        for (bool hidden : {false, true}) {
            const char* other = std::getenv("VELKET_IDLE_EXE");
            std::vector<std::string> args{other != nullptr ? other : VELKET_EXE};
            std::vector<std::string> minimal_args{MINIMAL_WINDOW_EXE};
            if (hidden) {
                args.emplace_back("--hidden");
                minimal_args.emplace_back("--hidden");
            }
            Process program(args, {"XDG_DATA_HOME=" + data_home.string()}, home / "output.txt");
            Process minimal(minimal_args, {}, home / "minimal.txt");
            if (hidden) {
                // The service is up once its log says so; give both pages time to load.
                std::this_thread::sleep_for(8s);
            } else if (!wait_until([&] { return page_rendered(screen, home / "window.png"); }, 60s)) {
                std::cout << "the page did not render within 60 s\n";
                return 1;
            }
            // Start-up work settles: the first page load's compilation, the
            // collections after it and the allocators handing back its memory
            // go on for several seconds after the first paint.
            std::this_thread::sleep_for(12s);
            auto t = ticks_over(10s, program.pid(), minimal.pid());
            std::cout << fmt::format(
                "round {}, window {}: program {} ticks per 10 s, minimal window {} ticks per 10 s\n", round,
                hidden ? "hidden" : "shown", t.program, t.minimal);
            std::cout << fmt::format("  program: {}\n  minimal window: {}\n", t.program_parts, t.minimal_parts)
                      << std::flush;
        }
    }
    return 0;
}
