// What the program costs at rest: CPU clock ticks per 10 s with the window
// shown and nothing changing, then with the window hidden, beside two minimal
// GTK + WebKitGTK windows measured over the same span: one with a static page,
// and one whose page asks its program for a value once a second through a
// script message handler, as the program's page must (the floor for a page
// that polls that way).
// Ticks are utime + stime from /proc/<pid>/stat, summed over each program and
// every process below it (WebKit's web and network processes); each process is
// also shown alone, and the programs' own processes thread by thread.
// A tick goes to the thread that was running when the clock interrupt came,
// so an idle program's few ticks are a noisy sample: compare them within one
// run, over several rounds or a longer span. Beside them, each thread's CPU
// time as the scheduler measured it (/proc/<pid>/task/<tid>/schedstat) and its
// wake-ups, the voluntary context switches (.../status): the times it gave up
// the CPU to wait. Wake-ups hardly depend on how busy the machine is, so they
// show what a change did while other work shares the machine.
// Run in a desktop: app/tests/gui/with-desktop build/app/bench_app_idle [rounds [span in seconds]]
// VELKET_IDLE_EXE names another build of the program to measure (an older one,
// for a before-and-after figure).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "gui/desktop.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velket::gui;

// The name in parentheses may hold blanks; the fields follow its ")".
struct StatLine {
    std::string name;
    std::vector<std::string> fields;  // fields[0] is field 3 of stat(5)
};

std::optional<StatLine> read_stat(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    StatLine s;
    s.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    while (rest >> field) s.fields.push_back(field);
    if (s.fields.size() < 13) return std::nullopt;
    return s;
}

// utime + stime
long ticks_of(const StatLine& s) { return std::stol(s.fields[11]) + std::stol(s.fields[12]); }

struct Stat {
    int ppid = 0;
    long ticks = 0;
    std::string name;
};

std::map<int, Stat> all_processes() {
    std::map<int, Stat> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            const auto s = read_stat(fmt::format("/proc/{}/stat", pid));
            if (!s) continue;
            out[pid] = Stat{std::stoi(s->fields[1]), ticks_of(*s), s->name};
        }
        ::closedir(d);
    }
    return out;
}

// pid and every process below it.
std::vector<int> tree(const std::map<int, Stat>& procs, int pid) {
    std::vector<int> out{pid};
    for (const auto& [child, s] : procs)
        if (s.ppid == pid)
            for (int p : tree(procs, child)) out.push_back(p);
    return out;
}

// A thread's counters, or their sums: CPU ticks, CPU time in nanoseconds
// (schedstat: measured, where ticks are sampled), wake-ups (voluntary context
// switches) and preemptions (involuntary ones).
struct Counters {
    long ticks = 0;
    long long cpu_ns = 0;
    long wakeups = 0;
    long preempted = 0;

    Counters& operator+=(const Counters& o) {
        ticks += o.ticks;
        cpu_ns += o.cpu_ns;
        wakeups += o.wakeups;
        preempted += o.preempted;
        return *this;
    }
    friend Counters operator-(Counters a, const Counters& b) {
        a.ticks -= b.ticks;
        a.cpu_ns -= b.cpu_ns;
        a.wakeups -= b.wakeups;
        a.preempted -= b.preempted;
        return a;
    }
};

struct ThreadStat {
    std::string name;
    Counters counts;
};

std::map<int, ThreadStat> threads_of(int pid) {
    std::map<int, ThreadStat> out;
    const std::string dir = fmt::format("/proc/{}/task", pid);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        const auto s = read_stat(fmt::format("{}/{}/stat", dir, tid));
        if (!s) continue;
        ThreadStat t{s->name, {.ticks = ticks_of(*s)}};
        std::ifstream status(fmt::format("{}/{}/status", dir, tid));
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            fields >> key >> value;
            if (key == "voluntary_ctxt_switches:") t.counts.wakeups = value;
            if (key == "nonvoluntary_ctxt_switches:") t.counts.preempted = value;
        }
        std::ifstream(fmt::format("{}/{}/schedstat", dir, tid)) >> t.counts.cpu_ns;
        out[tid] = t;
    }
    ::closedir(d);
    return out;
}

// The processes of the measured trees with their threads, at one moment.
struct Snapshot {
    std::map<int, Stat> procs;
    std::map<int, std::map<int, ThreadStat>> threads;
};

Snapshot snapshot(const std::vector<int>& roots) {
    Snapshot s{all_processes(), {}};
    for (int root : roots)
        for (int pid : tree(s.procs, root)) s.threads[pid] = threads_of(pid);
    return s;
}

// A process's threads over one span, those of one name taken together (a
// pool's threads share theirs). Threads that ended during the span are left
// out; threads that began in it count from zero.
struct ThreadGroup {
    std::string name;
    int threads = 0;
    Counters counts;
};

std::vector<ThreadGroup> thread_groups(const Snapshot& before, const Snapshot& after, int pid) {
    static const std::map<int, ThreadStat> none;
    const auto& was = before.threads.contains(pid) ? before.threads.at(pid) : none;
    const auto& is = after.threads.contains(pid) ? after.threads.at(pid) : none;
    std::map<std::string, ThreadGroup> by_name;
    for (const auto& [tid, t] : is) {
        const auto then = was.find(tid);
        const ThreadStat start = then == was.end() ? ThreadStat{} : then->second;
        ThreadGroup& g = by_name[t.name];
        g.name = t.name;
        ++g.threads;
        g.counts += t.counts - start.counts;
    }
    std::vector<ThreadGroup> out;
    for (auto& [name, g] : by_name) out.push_back(std::move(g));
    std::ranges::sort(out, [](const ThreadGroup& a, const ThreadGroup& b) {
        return std::tie(b.counts.wakeups, b.counts.ticks, a.name) < std::tie(a.counts.wakeups, a.counts.ticks, b.name);
    });
    return out;
}

// One process over one span: its ticks (threads that ended included), and
// the CPU time and wake-ups of its threads.
struct ProcessCost {
    std::string name;
    long ticks = 0;
    long long cpu_ns = 0;
    long wakeups = 0;
    std::vector<ThreadGroup> threads;
};

// What one measured program did over one span: its own process first, then
// the processes below it.
struct Measured {
    std::vector<ProcessCost> processes;

    long ticks() const {
        long sum = 0;
        for (const auto& p : processes) sum += p.ticks;
        return sum;
    }
    long long cpu_ns() const {
        long long sum = 0;
        for (const auto& p : processes) sum += p.cpu_ns;
        return sum;
    }
    const ProcessCost& own() const { return processes.front(); }
};

std::vector<Measured> measure_over(std::chrono::seconds span, const std::vector<int>& pids) {
    const Snapshot before = snapshot(pids);
    std::this_thread::sleep_for(span);
    const Snapshot after = snapshot(pids);
    std::vector<Measured> out;
    for (int root : pids) {
        Measured m;
        for (int pid : tree(after.procs, root)) {
            ProcessCost p;
            p.name = after.procs.at(pid).name;
            const long start = before.procs.contains(pid) ? before.procs.at(pid).ticks : 0;
            p.ticks = after.procs.at(pid).ticks - start;
            p.threads = thread_groups(before, after, pid);
            for (const ThreadGroup& g : p.threads) {
                p.cpu_ns += g.counts.cpu_ns;
                p.wakeups += g.counts.wakeups;
            }
            m.processes.push_back(std::move(p));
        }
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

// The smallest and largest of some figures, as "a" or "a–b".
std::string range(std::vector<double> values, int decimals = 1) {
    if (values.empty()) return "-";
    const auto [low, high] = std::ranges::minmax(values);
    const std::string a = fmt::format("{:.{}f}", low, decimals);
    const std::string b = fmt::format("{:.{}f}", high, decimals);
    return a == b ? a : a + "–" + b;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    // The script engines' collectors and allocators and WebKit's memory
    // checks come every several seconds, not each second: a span of 30 s
    // evens them out.
    const std::chrono::seconds span(argc > 2 ? std::max(1, std::atoi(argv[2])) : 30);
    const auto per_10s = [&](double count) { return count * 10.0 / static_cast<double>(span.count()); };
    // CPU time in milliseconds per 10 s.
    const auto ms_per_10s = [&](long long ns) { return per_10s(static_cast<double>(ns) / 1e6); };

    qorvex::test::TempDir home;
    auto data_home = home / "share";
    // Any free port: a port in use would leave the program without its
    // service, and without the service's cost.
    std::filesystem::create_directories(data_home / "org.drevmoor.velket");
    velket::test::write_text(data_home / "org.drevmoor.velket" / "settings.json", R"({"port": 0})");
    Screen screen;
    Process tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                  "--height", "32", "--SetDockType", "false"},
                 {}, home / "trayer.txt");
    std::cout << fmt::format(
        "clock ticks per second: {}; spans of {} s; figures per 10 s: clock ticks, CPU time in ms, wake-ups\n",
        ::sysconf(_SC_CLK_TCK), span.count());

    // Per window state, one entry per round: the three trees' ticks, the
    // in-run ratios by ticks and by CPU time, and the own processes' figures.
    struct Summary {
        std::vector<double> program, minimal, polling, ratio, cpu_ratio, own_ticks, own_cpu, own_wakeups,
            polling_own_ticks, polling_own_cpu, polling_own_wakeups;
    };
    std::map<bool, Summary> summary;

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
            const auto t = measure_over(span, {program.pid(), minimal.pid(), polling.pid()});
            const Measured& prog = t[0];
            const Measured& poll = t[2];
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            const double by_ticks = ratio(static_cast<double>(prog.ticks()), static_cast<double>(poll.ticks()));
            const double by_cpu = ratio(static_cast<double>(prog.cpu_ns()), static_cast<double>(poll.cpu_ns()));

            Summary& s = summary[hidden];
            s.program.push_back(per_10s(prog.ticks()));
            s.minimal.push_back(per_10s(t[1].ticks()));
            s.polling.push_back(per_10s(poll.ticks()));
            if (poll.ticks() > 0) s.ratio.push_back(by_ticks);
            if (poll.cpu_ns() > 0) s.cpu_ratio.push_back(by_cpu);
            s.own_ticks.push_back(per_10s(prog.own().ticks));
            s.own_cpu.push_back(ms_per_10s(prog.own().cpu_ns));
            s.own_wakeups.push_back(per_10s(prog.own().wakeups));
            s.polling_own_ticks.push_back(per_10s(poll.own().ticks));
            s.polling_own_cpu.push_back(ms_per_10s(poll.own().cpu_ns));
            s.polling_own_wakeups.push_back(per_10s(poll.own().wakeups));

            std::cout << fmt::format(
                "round {}, window {}: ticks: program {:.1f}, minimal window {:.1f}, minimal window polling {:.1f}; "
                "program / polling window {:.2f} by ticks, {:.2f} by CPU time\n",
                round, hidden ? "hidden" : "shown", per_10s(prog.ticks()), per_10s(t[1].ticks()), per_10s(poll.ticks()),
                by_ticks, by_cpu);
            const auto figures = [&](long ticks, long long cpu_ns, long wakeups) {
                return fmt::format("{:.1f} ticks {:.1f} ms {:.1f} wake-ups", per_10s(ticks), ms_per_10s(cpu_ns),
                                   per_10s(wakeups));
            };
            // Each process, then the processes of the program and of the
            // polling window thread by thread (preemptions in brackets).
            const auto parts = [&](const Measured& m) {
                std::string out;
                for (const ProcessCost& p : m.processes) {
                    out +=
                        fmt::format("{}{} {}", out.empty() ? "" : ", ", p.name, figures(p.ticks, p.cpu_ns, p.wakeups));
                }
                return out;
            };
            std::cout << fmt::format("  program: {}\n  minimal window: {}\n  minimal window polling: {}\n", parts(prog),
                                     parts(t[1]), parts(poll));
            const auto threads = [&](const char* what, const Measured& m) {
                for (const ProcessCost& p : m.processes) {
                    if (p.cpu_ns == 0 && p.wakeups == 0) continue;
                    std::cout << fmt::format("  {}: {}, by thread:\n", what, p.name);
                    for (const ThreadGroup& g : p.threads) {
                        const Counters& c = g.counts;
                        if (c.cpu_ns == 0 && c.wakeups == 0 && c.preempted == 0) continue;
                        std::cout << fmt::format("    {}{}: {} ({:.1f})\n", g.name,
                                                 g.threads > 1 ? fmt::format(" x{}", g.threads) : std::string(),
                                                 figures(c.ticks, c.cpu_ns, c.wakeups), per_10s(c.preempted));
                    }
                }
            };
            threads("program", prog);
            threads("minimal window polling", poll);
            std::cout << std::flush;
        }
    }
    for (const auto& [hidden, s] : summary) {
        std::cout << fmt::format(
            "window {}, {} rounds: ticks: program {}, minimal window {}, minimal window polling {}; program / polling "
            "window {} by ticks, {} by CPU time; own processes (without their web views): program {} ticks {} ms {} "
            "wake-ups, polling window {} ticks {} ms {} wake-ups\n",
            hidden ? "hidden" : "shown", s.program.size(), range(s.program), range(s.minimal), range(s.polling),
            range(s.ratio, 2), range(s.cpu_ratio, 2), range(s.own_ticks), range(s.own_cpu), range(s.own_wakeups),
            range(s.polling_own_ticks), range(s.polling_own_cpu), range(s.polling_own_wakeups));
    }
    return 0;
}
