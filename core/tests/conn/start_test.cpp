// Bringing the service up from its data folder: what it writes, the port it
// reports, and how it fails.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/block_on.hpp"
#include "common/log.hpp"
#include "conn/service.hpp"
#include "conn/test_tablet.hpp"
#include "keys/key_names.hpp"
#include "lib/start.hpp"
#include "platform/recording_platform.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::conn_test {
namespace {

namespace fs = std::filesystem;

// A runtime of two worker threads for start_core and what it spawns.
class Runtime {
public:
    // The work guard keeps io_.run() from returning while the queue is empty, so both threads live
    // until the destructor.
    Runtime() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The guard is released and the context stopped before joining. Otherwise run() would not
    // return while spawned tasks are still pending.
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // block_on holds the test thread until start_core's coroutine has finished on the runtime's
    // workers.
    IoResult<server::Core> start(const fs::path& data_dir) {
        return block_on(io_.get_executor(), lib::start_core(data_dir, platform));
    }

    // The platform is shared with start_core so tests can count watch calls and inject key presses
    // afterwards.
    std::shared_ptr<platform::RecordingPlatform> platform = std::make_shared<platform::RecordingPlatform>();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The file is written in binary mode, so the text lands byte for byte. Write errors are not
// checked.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// rfind at position 0 is a prefix test, so any port number matches.
bool logged_listening(const log::Capture& capture) {
    for (const auto& line : capture.lines("qorvex_core::server")) {
        if (line.rfind("listening on port ", 0) == 0) return true;
    }
    return false;
}

// A service started on a port of the system's choice.
class StartOnPortZero : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so this fixture cannot clash with the default port
    // or with other tests.
    void SetUp() override {
        write_file(dir / "settings.json", R"({"port": 0})");
        core = runtime.start(dir.path());
        ASSERT_TRUE(core) << core.error().text;
    }

    // Declared first so it is constructed before start and records the listening line. Destruction
    // runs in reverse: core, then runtime (joining workers), then the temp dir, then capture.
    log::Capture capture;
    test::TempDir dir;
    Runtime runtime;
    // Starts as an error so the member has a value before SetUp assigns the real result.
    IoResult<server::Core> core = std::unexpected(IoError{});
};

TEST_F(StartOnPortZero, ServesTabletsOnTheChosenPort) {
    // The reported port is the one actually bound, not the 0 from settings.json.
    ASSERT_NE(core->port, 0);
    EXPECT_EQ(*core->data_dir, dir.path());
    // Exactly one server line exists so far, naming the same port as core->port.
    EXPECT_EQ(capture.lines("qorvex_core::server"),
              std::vector<std::string>{"listening on port " + std::to_string(core->port)});

    auto tablet = TestTablet::connect(core->port);
    ASSERT_TRUE(tablet);
    ASSERT_TRUE(tablet->read_hello());
    const auto& key = core->state->identity.key;
    // The proof uses the core's own identity key, role "keys" and device name "tab".
    ASSERT_TRUE(tablet->send(tablet->auth_line(key, "keys", "tab")));
    EXPECT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    tablet->close_with_alert();
    // Closing with an alert ends the connection, and the registration count drops to 0 once the
    // service notices.
    EXPECT_TRUE(Service::eventually([&] { return core->state->tablet_count() == 0; }));
}

// With default deadlines, a TCP client that never sends a ClientHello is logged at about 5 s. The
// 4.9 s to 7 s window allows for scheduling, and the poll gives up at 8 s.
TEST_F(StartOnPortZero, AClientThatNeverStartsTlsIsCutOffAfterFiveSeconds) {
    const auto connected = std::chrono::steady_clock::now();
    auto tablet = TestTablet::connect_tcp(core->port);
    ASSERT_TRUE(tablet);
    const std::string expected = tablet->peer_text() + ": TLS timed out";
    ASSERT_TRUE(Service::eventually(
        [&] {
            auto lines = capture.lines("qorvex_core::server");
            return std::find(lines.begin(), lines.end(), expected) != lines.end();
        },
        std::chrono::seconds(8)));
    const auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
}

TEST(Start, FirstStartMakesTheDataFolderAndItsFiles) {
    log::Capture capture;
    test::TempDir dir;
    // Two folder levels that do not exist yet, so start must create the parents too.
    const fs::path data = dir / "roaming" / "app";
    Runtime runtime;
    auto core = runtime.start(data);
    // The default port may be held by something else on a test machine.
    if (!core) {
        EXPECT_EQ(core.error().kind, ErrorKind::AddrInUse) << core.error().text;
    } else {
        // 2943 is the port expected from the default settings.
        EXPECT_EQ(core->port, 2943);
    }
    for (const char* name : {"settings.json", "identity.json", "cert.der", "key.der"}) {
        EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
    }
    // settings.json is created with exactly the default text.
    EXPECT_EQ(read_file(data / "settings.json"), config::default_settings_text());
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // Only the permission bits are compared: owner read/write/execute and nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Start, APortInUseFailsAfterTheFilesWereWritten) {
    log::Capture capture;
    asio::io_context io;
    // Bound without address reuse, as another program would hold it.
    asio::ip::tcp::acceptor holder(io);
    holder.open(asio::ip::tcp::v4());
    holder.bind({asio::ip::address_v4::any(), 0});
    holder.listen();
    const std::uint16_t held = holder.local_endpoint().port();

    test::TempDir dir;
    write_file(dir / "settings.json", R"({"port": )" + std::to_string(held) + "}");
    Runtime runtime;
    auto core = runtime.start(dir.path());
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, ErrorKind::AddrInUse);
    // The error text has the "(os error N)" form. 98 is EADDRINUSE on Linux.
    EXPECT_EQ(core.error().text, "Address already in use (os error 98)");
    // settings.json is left out because the test wrote it itself. The other three files show that
    // start wrote them before failing.
    for (const char* name : {"identity.json", "cert.der", "key.der"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    }
    EXPECT_FALSE(logged_listening(capture));
}

TEST(Start, ADataFolderUnderAFileFailsAndWritesNothing) {
    log::Capture capture;
    test::TempDir dir;
    write_file(dir / "file", "x");
    Runtime runtime;
    // Creating a folder beneath a regular file fails with ENOTDIR, which is 20 on Linux.
    auto core = runtime.start(dir / "file" / "data");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().text, "Not a directory (os error 20)");
    EXPECT_EQ(read_file(dir / "file"), "x");
    // "file" is still the only entry in dir, so nothing was created next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(logged_listening(capture));
}

TEST(Start, ABadPairingKeyStopsTheStartBeforeTheListener) {
    log::Capture capture;
    test::TempDir dir;
    write_file(dir / "settings.json", R"({"port": 0})");
    // "short" is not an acceptable key, and start stops with this text before any listener exists.
    write_file(dir / "identity.json", R"({"id": "abcd1234", "key": "short"})");
    Runtime runtime;
    auto core = runtime.start(dir.path());
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().text, "identity.json has a bad key");
    EXPECT_FALSE(logged_listening(capture));
}

// The key-watch reporter starts only with "watch_pips" on; a player's press
// of a power key then reaches the log and the saw broadcast.
TEST(Start, WithoutWatchPipsTheKeyboardIsNotWatched) {
    test::TempDir dir;
    write_file(dir / "settings.json", R"({"port": 0, "watch_pips": false})");
    Runtime runtime;
    auto core = runtime.start(dir.path());
    ASSERT_TRUE(core) << core.error().text;
    // watch_calls counts how often start asked the platform to watch the keyboard, which is 0
    // here.
    EXPECT_EQ(runtime.platform->watch_calls(), 0u);
}

TEST(Start, WithWatchPipsThePlayersPowerKeysAreReported) {
    log::Capture capture;
    test::TempDir dir;
    write_file(dir / "settings.json", R"({"port": 0})");
    Runtime runtime;
    auto core = runtime.start(dir.path());
    ASSERT_TRUE(core) << core.error().text;
    EXPECT_EQ(runtime.platform->watch_calls(), 1u);

    // Dereferenced without a check: "f8" has to be a known key name.
    const auto f8 = *keys::key_from_name("f8");
    // The reporter swaps its watched set in once it has built its binds.
    ASSERT_TRUE(Service::eventually(
        [&] { return runtime.platform->watched() && runtime.platform->watched()->try_contains(f8) == true; }));
    // The subscription is taken before the press so that the broadcast cannot be missed.
    auto saw = core->state->saw.subscribe();
    runtime.platform->set_focused(true);
    runtime.platform->press_key(f8, true);

    std::optional<BroadcastResult<std::string>> got;
    // Each poll stores try_recv's result in got and stops once it holds a value.
    ASSERT_TRUE(Service::eventually([&] { return (got = saw.try_recv()).has_value(); }));
    // Index 0 is the string alternative, which std::get<0> then reads.
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(std::get<0>(*got), "v_engineering_assignment_reset");
    const auto lines = capture.lines("qorvex_core::server");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "player pressed v_engineering_assignment_reset"), lines.end());
}

}  // namespace
}  // namespace qorvex::conn_test
