// The program's start to the page's first render, and its memory at rest.
// Run in a desktop: app/tests/gui/with-desktop build/app/bench_app_startup [runs]
//
// "Rendered" is when the pairing code can be read from the window (the first
// "state" answer drawn); the window is grabbed and read about every 100 ms, so
// the figures carry that much slack. Memory is VmRSS and PSS from /proc once the page
// has polled for 10 s: the program, and each process it started (WebKit's web
// and network processes). Last, how long a second start takes to hand over
// and end.
#include <dirent.h>

#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "gui/desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velket::gui;

struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    std::string name;
    long rss_kb = 0;
    long pss_kb = 0;  // shared pages counted in part: the fairer figure for one program
};

ProcInfo read_proc(int pid) {
    ProcInfo p;
    p.pid = pid;
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string key;
    while (in >> key) {
        if (key == "Name:")
            in >> p.name;
        else if (key == "PPid:")
            in >> p.ppid;
        else if (key == "VmRSS:")
            in >> p.rss_kb;
        std::string rest;
        std::getline(in, rest);
    }
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    while (rollup >> key) {
        if (key == "Pss:") rollup >> p.pss_kb;
        std::string rest;
        std::getline(rollup, rest);
    }
    return p;
}

std::vector<ProcInfo> children_of(int pid) {
    std::vector<ProcInfo> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            int child = std::atoi(e->d_name);
            if (child <= 0) continue;
            auto p = read_proc(child);
            if (p.ppid == pid) out.push_back(p);
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    qorvex::test::TempDir home;
    auto data_home = home / "share";
    auto shot = home / "window.png";
    Screen screen;
    for (int run_no = 0; run_no < runs; ++run_no) {
        // The first run makes the identity and certificate; later ones load them.
        auto started = Clock::now();
        Process program({VELKET_EXE}, {"XDG_DATA_HOME=" + data_home.string()}, home / "output.txt");
        std::optional<std::chrono::milliseconds> shown;
        bool rendered = wait_until(
            [&] {
                auto w = screen.toplevel("Drevmoor Velket");
                if (!w || !screen.viewable(*w)) return false;
                if (!shown) shown = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
                run(fmt::format("import -window {} '{}' 2>/dev/null", *w, shot.string()));
                return read_qr(shot).has_value();
            },
            60s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (!rendered) {
            std::cout << "run " << run_no + 1 << ": the page did not render within 60 s\n";
            return 1;
        }
        std::cout << fmt::format("run {} ({}): window shown after {} ms, page rendered after {} ms\n", run_no + 1,
                                 run_no == 0 ? "new data folder" : "existing data folder", shown ? shown->count() : -1,
                                 took.count());
        if (run_no + 1 == runs) {
            std::this_thread::sleep_for(10s);
            std::vector<ProcInfo> all{read_proc(program.pid())};
            for (const auto& c : children_of(program.pid())) all.push_back(c);
            long rss = 0;
            long pss = 0;
            for (const auto& p : all) {
                std::cout << fmt::format("at rest: {} (pid {}) RSS {:.1f} MiB, PSS {:.1f} MiB\n", p.name, p.pid,
                                         p.rss_kb / 1024.0, p.pss_kb / 1024.0);
                rss += p.rss_kb;
                pss += p.pss_kb;
            }
            std::cout << fmt::format("at rest: together RSS {:.1f} MiB, PSS {:.1f} MiB\n", rss / 1024.0, pss / 1024.0);

            auto again = Clock::now();
            Process second({VELKET_EXE}, {"XDG_DATA_HOME=" + data_home.string()}, home / "output.txt");
            auto status = second.wait(10000ms);
            std::cout << fmt::format(
                "second start: ended with {} after {} ms\n", status ? *status : -1,
                std::chrono::duration_cast<std::chrono::milliseconds>(second.ended_at() - again).count());
        }
    }
    return 0;
}
