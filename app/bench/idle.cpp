// What the program costs at rest: CPU clock ticks per 10 s with the window
// shown and nothing changing, then with the window hidden, beside two minimal
// GTK + WebKitGTK windows measured over the same span: one with a static page,
// and one whose page asks its program for a value once a second through a
// script message handler, as the program's page must (the floor for a page
// that polls that way).
// Ticks are utime + stime from /proc/<pid>/stat, summed over each program and
// every process below it (WebKit's web and network processes); the program's
// own process is also shown alone, thread by thread. Wake-ups are a thread's
// voluntary context switches (/proc/<pid>/task/<tid>/status): unlike ticks,
// they do not depend on how busy the machine is, so they show what a change
// did when other work shares the machine.
// Run in a desktop: app/tests/gui/with-desktop build/app/bench_app_idle [rounds]
// VELKET_IDLE_EXE names another build of the program to measure (an older one,
// for a before-and-after figure).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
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

// One thread's counters: CPU ticks, and wake-ups (the times it gave up the
// CPU to wait, voluntary context switches) and preemptions.
struct ThreadStat {
    std::string name;
    long ticks = 0;
    long wakeups = 0;
    long preempted = 0;
};

std::map<int, ThreadStat> threads_of(int pid) {
    std::map<int, ThreadStat> out;
    const std::string dir = fmt::format("/proc/{}/task", pid);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        ThreadStat t;
        std::ifstream stat(fmt::format("{}/{}/stat", dir, tid));
        std::string line;
        if (!std::getline(stat, line)) continue;
        t.name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) t.ticks += std::stol(field);
        }
        std::ifstream status(fmt::format("{}/{}/status", dir, tid));
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            fields >> key >> value;
            if (key == "voluntary_ctxt_switches:") t.wakeups = value;
            if (key == "nonvoluntary_ctxt_switches:") t.preempted = value;
        }
        out[tid] = t;
    }
    ::closedir(d);
    return out;
}

// A process's threads over one span, those of one name taken together (a
// pool's threads share theirs). Threads that ended during the span are left
// out; threads that began in it count from zero.
struct ThreadGroup {
    std::string name;
    int threads = 0;
    long ticks = 0;
    long wakeups = 0;
    long preempted = 0;
};

std::vector<ThreadGroup> thread_groups(const std::map<int, ThreadStat>& before,
                                       const std::map<int, ThreadStat>& after) {
    std::map<std::string, ThreadGroup> by_name;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const ThreadStat start = was == before.end() ? ThreadStat{} : was->second;
        ThreadGroup& g = by_name[t.name];
        g.name = t.name;
        ++g.threads;
        g.ticks += t.ticks - start.ticks;
        g.wakeups += t.wakeups - start.wakeups;
        g.preempted += t.preempted - start.preempted;
    }
    std::vector<ThreadGroup> out;
    for (auto& [name, g] : by_name) out.push_back(std::move(g));
    std::ranges::sort(out, [](const ThreadGroup& a, const ThreadGroup& b) {
        return std::tie(b.wakeups, b.ticks, a.name) < std::tie(a.wakeups, a.ticks, b.name);
    });
    return out;
}

// What one measured program did over one span.
struct Measured {
    // Its whole tree, and each process of it.
    long ticks = 0;
    std::string parts;
    // Its own process alone, and that process's threads.
    long own_ticks = 0;
    long own_wakeups = 0;
    std::vector<ThreadGroup> threads;
};

std::vector<Measured> measure_over(std::chrono::seconds span, const std::vector<int>& pids) {
    std::vector<std::map<int, ThreadStat>> threads_before;
    for (int pid : pids) threads_before.push_back(threads_of(pid));
    auto before = all_processes();
    std::this_thread::sleep_for(span);
    auto after = all_processes();
    std::vector<Measured> out;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const int pid = pids[i];
        Measured m;
        m.ticks = tree_ticks(after, pid) - tree_ticks(before, pid);
        m.parts = breakdown(before, after, pid);
        const auto ticks_of = [pid](const std::map<int, Stat>& procs) {
            return procs.contains(pid) ? procs.at(pid).ticks : 0;
        };
        m.own_ticks = ticks_of(after) - ticks_of(before);
        m.threads = thread_groups(threads_before[i], threads_of(pid));
        for (const ThreadGroup& g : m.threads) m.own_wakeups += g.wakeups;
        out.push_back(std::move(m));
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
            const auto t = measure_over(kSpan, {program.pid(), minimal.pid(), polling.pid()});
            const auto per_10s = [&](long count) {
                return fmt::format("{:.1f}", static_cast<double>(count) * 10.0 / static_cast<double>(kSpan.count()));
            };
            const auto ratio =
                t[2].ticks > 0 ? fmt::format("{:.2f}", static_cast<double>(t[0].ticks) / t[2].ticks) : std::string("-");
            std::cout << fmt::format(
                "round {}, window {}: ticks per 10 s: program {}, minimal window {}, minimal window polling {}; "
                "program / polling window {}\n",
                round, hidden ? "hidden" : "shown", per_10s(t[0].ticks), per_10s(t[1].ticks), per_10s(t[2].ticks),
                ratio);
            std::cout << fmt::format("  program: {}\n  minimal window: {}\n  minimal window polling: {}\n", t[0].parts,
                                     t[1].parts, t[2].parts);
            // The programs' own processes without their web views, thread by
            // thread: ticks and wake-ups per 10 s (preemptions in brackets).
            const auto own = [&](const char* what, const Measured& m) {
                std::cout << fmt::format("  {}'s own process: {} ticks, {} wake-ups per 10 s\n", what,
                                         per_10s(m.own_ticks), per_10s(m.own_wakeups));
                for (const ThreadGroup& g : m.threads) {
                    if (g.ticks == 0 && g.wakeups == 0 && g.preempted == 0) continue;
                    std::cout << fmt::format("    {}{}: {} ticks, {} wake-ups ({})\n", g.name,
                                             g.threads > 1 ? fmt::format(" x{}", g.threads) : std::string(),
                                             per_10s(g.ticks), per_10s(g.wakeups), per_10s(g.preempted));
                }
            };
            own("program", t[0]);
            own("minimal window polling", t[2]);
            std::cout << std::flush;
        }
    }
    return 0;
}
