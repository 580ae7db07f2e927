// What the program costs at rest: CPU clock ticks per 10 s with the window
// shown and nothing changing, then with the window hidden, beside two minimal
// GTK + WebKitGTK windows measured over the same span: one with a static page,
// and one whose page asks its program for a value once a second through a
// script message handler, as the program's page must (the floor for a page
// that polls that way).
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
#include <vector>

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

// Ticks of each measured process tree over one span, with its parts.
struct Measured {
    long ticks = 0;
    std::string parts;
};

std::vector<Measured> ticks_over(std::chrono::seconds span, const std::vector<int>& pids) {
    auto before = all_processes();
    std::this_thread::sleep_for(span);
    auto after = all_processes();
    std::vector<Measured> out;
    for (int pid : pids) {
        out.push_back({tree_ticks(after, pid) - tree_ticks(before, pid), breakdown(before, after, pid)});
    }
    return out;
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
            std::vector<std::string> polling_args{MINIMAL_WINDOW_EXE, "--poll"};
            if (hidden) {
                args.emplace_back("--hidden");
                minimal_args.emplace_back("--hidden");
                polling_args.emplace_back("--hidden");
            }
            Process program(args, {"XDG_DATA_HOME=" + data_home.string()}, home / "output.txt");
            Process minimal(minimal_args, {}, home / "minimal.txt");
            Process polling(polling_args, {}, home / "polling.txt");
            if (hidden) {
                // The service is up once its log says so; give the pages time to load.
                std::this_thread::sleep_for(8s);
            } else if (!wait_until([&] { return page_rendered(screen, home / "window.png"); }, 60s)) {
                std::cout << "the page did not render within 60 s\n";
                return 1;
            }
            // Start-up work settles: the first page load's compilation, the
            // collections after it and the allocators handing back its memory
            // go on for several seconds after the first paint.
            std::this_thread::sleep_for(12s);
            // The script engines' collectors and allocators and WebKit's
            // memory checks come every several seconds, not each second: a
            // span of 30 s evens them out.
            constexpr auto kSpan = 30s;
            const auto t = ticks_over(kSpan, {program.pid(), minimal.pid(), polling.pid()});
            const auto per_10s = [&](const Measured& m) {
                return fmt::format("{:.1f}", static_cast<double>(m.ticks) * 10.0 / kSpan.count());
            };
            std::cout << fmt::format(
                "round {}, window {}: ticks per 10 s: program {}, minimal window {}, minimal window polling {}\n",
                round, hidden ? "hidden" : "shown", per_10s(t[0]), per_10s(t[1]), per_10s(t[2]));
            std::cout << fmt::format("  program: {}\n  minimal window: {}\n  minimal window polling: {}\n",
                                     t[0].parts, t[1].parts, t[2].parts)
                      << std::flush;
        }
    }
    return 0;
}
