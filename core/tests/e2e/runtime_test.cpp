// The service process as a whole, seen from outside: the threads it runs at
// rest, and how it rides out a flood of connections when it has run out of
// file descriptors.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service_fixture.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Thread name -> how many threads of the process carry it.
std::map<std::string, int> thread_names(pid_t pid) {
    std::map<std::string, int> names;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        ++names[name];
    }
    return names;
}

std::size_t open_files(pid_t pid) {
    auto fds = fs::directory_iterator(fmt::format("/proc/{}/fd", pid));
    return static_cast<std::size_t>(std::distance(fds, fs::directory_iterator{}));
}

std::string describe(const std::map<std::string, int>& names) {
    std::string out;
    for (const auto& [name, n] : names) out += fmt::format("{} x{}; ", name, n);
    return out;
}

class RuntimeTest : public ServiceTest {};

// The harness runs the service as the desktop program does: its main thread
// plus the runtime's three named workers. Beyond those, only the threads the
// service names: the presser, the key-watch reporter and the two threads of
// the blocking pool. In particular no pool of asio's own (two threads per CPU).
TEST_F(RuntimeTest, RunsOnlyTheThreadsItNames) {
    ServiceOptions options;
    options.watch_pips = true;
    ASSERT_NO_FATAL_FAILURE(start_service(options));
    auto tablet = connect_as("keys");
    ASSERT_TRUE(tablet);
    // The first status comes from the ticker's first cycle, after its game
    // lookup on the blocking pool: everything has started by then.
    EXPECT_EQ(next_of(*tablet, "status").tag(), "status");
    ASSERT_TRUE(tablet->send_line(R"({"t":"ping","seq":1})"));
    EXPECT_EQ(next_of(*tablet, "ack").tag(), "ack");

    const auto names = thread_names(harness_->pid());
    const std::string program = HarnessProcess::program().filename().string().substr(0, 15);
    const std::map<std::string, int> expected = {
        {program, 1},           {"qorvex-worker-0", 1}, {"qorvex-worker-1", 1}, {"qorvex-worker-2", 1},
        {"qorvex-blocking", 2}, {"qorvex-presser", 1},  {"pip-watch", 1}};
    EXPECT_EQ(names, expected) << describe(names);
}

// With every file descriptor taken, accepting fails: each failure is logged
// once and the next attempt waits 200 ms; the service goes on and admits a
// tablet once descriptors are free again.
TEST_F(RuntimeTest, RidesOutRunningOutOfFileDescriptors) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const pid_t pid = harness_->pid();

    // Room for a handful of connections beyond what the service holds now.
    const rlimit low{static_cast<rlim_t>(open_files(pid) + 4), static_cast<rlim_t>(open_files(pid) + 4)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    // A bounded flood of connections that never start TLS.
    std::vector<std::unique_ptr<TabletClient>> flood;
    for (int i = 0; i < 24; ++i) {
        auto c = TabletClient::connect_tcp_only(port_, 2000ms);
        ASSERT_TRUE(c) << c.error();
        flood.push_back(std::move(*c));
    }

    auto failed_accepts = [](const std::vector<LogLine>& logs) {
        std::vector<LogLine> out;
        for (const auto& l : logs) {
            if (l.message.rfind("accept: ", 0) == 0) out.push_back(l);
        }
        return out;
    };
    ASSERT_TRUE(harness_->wait_logs([&](const auto& logs) { return failed_accepts(logs).size() >= 6; }, 10s))
        << harness_->transcript();
    const std::vector<LogLine> accepts = failed_accepts(harness_->logs());
    for (const auto& l : accepts) {
        EXPECT_EQ(l.level, "warn");
        EXPECT_EQ(l.message, "accept: Too many open files (os error 24)");
    }
    // 200 ms between attempts; the lines are timed as they arrive here, so
    // one may come in late and make the next gap look short.
    for (std::size_t i = 1; i < accepts.size(); ++i) {
        EXPECT_GE(accepts[i].at - accepts[i - 1].at, 100ms) << "between failed accepts " << i - 1 << " and " << i;
    }
    const auto span = accepts.back().at - accepts.front().at;
    EXPECT_GE(span / static_cast<long>(accepts.size() - 1), 180ms);

    // The flood goes away; its connections end at their handshake and free
    // their descriptors, and a tablet gets in.
    for (auto& c : flood) c->drop();
    flood.clear();
    std::unique_ptr<TabletClient> tablet;
    const auto deadline = Clock::now() + 15s;
    while (!tablet && Clock::now() < deadline) {
        auto c = TabletClient::connect(port_, pairing_.fingerprint, 3000ms);
        if (c) tablet = std::move(*c);
    }
    ASSERT_TRUE(tablet) << harness_->transcript();
    auto hello = tablet->hello();
    ASSERT_TRUE(hello) << hello.error();
    ASSERT_TRUE(tablet->send_raw(auth_line(auth_label(), pairing_.key, "keys", hello->nonce, "Tab")));
    EXPECT_EQ(next_frame(*tablet).line, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    EXPECT_TRUE(harness_->wait_tablets(1, 5s));
}

}  // namespace
}  // namespace qorvex::e2e
