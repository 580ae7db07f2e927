// The Windows program under Wine, driven from this side. Wine has no WebView2
// runtime: the shipped velket.exe must say so in a message box and end with
// its failure status once the box is answered; the test shell (the same program with a stand-in for the web view) runs
// the rest, which velket-drive.exe pokes from inside Wine and a test tablet
// reaches over TLS from here.
//
// Runs where the Windows build of the program is at hand: VELKET_WIN_APP_DIR
// names that build's folder (scripts/windows-app), with dist/velket.exe and
// dist/WebView2Loader.dll, app/win32/velket-test-shell.exe and
// app/win32/velket-drive.exe, and WINEPREFIX, DISPLAY and a running wineserver
// come from the caller (app/tests/wine/with-wine); skipped otherwise.
// VELKET_WIN_SHOTS names a folder for screenshots of what the display shows.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/io_error.hpp"
#include "main/setup.hpp"
#include "support/tablet_client.hpp"

namespace velket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The X screen of app/tests/wine/with-wine.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 900;

// A Windows program started with wine, as a child of this process.
class WineProcess {
public:
    explicit WineProcess(std::vector<std::string> argv) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            args.push_back(const_cast<char*>("wine"));
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp("wine", args.data());
            _exit(127);
        }
    }
    ~WineProcess() {
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;

    // The exit status once the program ended within the time, or none.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (Clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    bool running() { return !wait(0ms); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command and answers its standard output, CR LF made LF, the last
// line end dropped.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    std::erase(out, '\r');
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Repeats `probe` until it holds or time runs out.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (!probe()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A port nobody holds right now on this machine.
std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A Linux path as the Windows programs under Wine name it.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Sets an environment variable for what this test starts, and takes it back.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnvVar() { unsetenv(name_); }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
};

// Holds a port on all interfaces, as another program would.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        held_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    }
    ~HeldPort() { close(fd_); }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

class WineApp : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("VELKET_WIN_APP_DIR");
        if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "VELKET_WIN_APP_DIR is not set";
        if (std::getenv("WINEPREFIX") == nullptr || std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs WINEPREFIX and an X display (app/tests/wine/with-wine)";
        }
        app_dir_ = dir;
        data_dir_ = roaming_dir() / "org.drevmoor.velket";
        fs::remove_all(data_dir_);
        port_ = free_port();
    }

    void TearDown() override {
        if (program_ && program_->running()) {
            drive("close");
            program_.reset();
        }
    }

    static fs::path roaming_dir() {
        for (const auto& user : fs::directory_iterator(fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "users")) {
            if (user.path().filename() != "Public") return user.path() / "AppData" / "Roaming";
        }
        return {};
    }

    fs::path win_path(const std::string& name) const {
        return app_dir_ / (name == "velket.exe" || name == "WebView2Loader.dll" ? "dist" : "app/win32") / name;
    }

    void write_settings() {
        fs::create_directories(data_dir_);
        std::ofstream(data_dir_ / "settings.json") << fmt::format(R"({{"port": {}, "watch_pips": false}})", port_);
    }

    void start_test_shell(std::vector<std::string> args = {}) {
        args.insert(args.begin(), win_path("velket-test-shell.exe").string());
        program_ = std::make_unique<WineProcess>(std::move(args));
    }

    // Starts the test shell with Explorer refusing its first `refusals`
    // adds of the tray icon; answers the file that records its tray calls.
    fs::path start_with_tray_record(int refusals) {
        const fs::path record = data_dir_.parent_path() / "tray-record.txt";
        fs::remove(record);
        ScopedEnvVar refused("VELKET_TEST_TRAY_REFUSALS", std::to_string(refusals));
        ScopedEnvVar recording("VELKET_TEST_TRAY_RECORD", windows_path(record));
        write_settings();
        start_test_shell();
        return record;
    }

    // One command of velket-drive.exe; its one line of output.
    std::string drive(const std::string& args) {
        return output_of(fmt::format("wine '{}' {} 2>/dev/null", win_path("velket-drive.exe").string(), args));
    }

    // The window's content area: 440 by 720 at the display's 96 DPI, in the
    // middle of the screen.
    void expect_window_centred_at_its_size() {
        int width = 0, height = 0, x = 0, y = 0;
        ASSERT_EQ(std::sscanf(drive("size").c_str(), "client %dx%d at %d,%d", &width, &height, &x, &y), 4);
        EXPECT_EQ(width, 440);
        EXPECT_EQ(height, 720);
        EXPECT_NEAR(x + width / 2, kScreenWidth / 2, 40);
        EXPECT_NEAR(y + height / 2, kScreenHeight / 2, 40);
    }

    bool window_becomes(const std::string& state) {
        return eventually([&] { return drive("window").starts_with(state); });
    }

    std::string log_text() const { return read_text(data_dir_ / "velket.log"); }

    bool log_has(const std::string& text) {
        return eventually([&] { return log_text().find(text) != std::string::npos; });
    }

    // The page's call of a command through the test shell's stand-in page.
    nlohmann::json page_call(const std::string& name) {
        return nlohmann::json::parse(drive("page " + name), nullptr, false);
    }

    void screenshot(const std::string& name) {
        const char* dir = std::getenv("VELKET_WIN_SHOTS");
        if (dir == nullptr || *dir == '\0') return;
        fs::create_directories(dir);
        std::system(fmt::format("import -window root '{}/{}.png' 2>/dev/null", dir, name).c_str());
    }

    // Right-clicks the tray icon and picks the n-th item of its menu.
    void pick_from_tray_menu(int item) {
        drive("tray rup");
        ASSERT_TRUE(eventually([&] { return drive("menu") == "open"; })) << "the tray menu did not open";
        drive(fmt::format("pick {}", item));
    }

    // A start that cannot show its window: the program waits for the player
    // to read its box (its text goes to `box`), then ends with status 2
    // before its set-up step: no log file, no identity, no service.
    void said_and_ended_before_setup(WineProcess& program, std::string& box) {
        ASSERT_TRUE(eventually([&] { return (box = drive("message-box")) != "none"; }, 60s)) << "no message box";
        auto status = program.wait(60s);
        ASSERT_TRUE(status) << "the program did not end once its box was answered";
        EXPECT_EQ(*status, 2);
        EXPECT_FALSE(fs::exists(data_dir_ / "velket.log"));
        EXPECT_FALSE(fs::exists(data_dir_ / "identity.json"));
        EXPECT_FALSE(qorvex::e2e::TabletClient::connect_tcp_only(port_, 1000ms).has_value());
    }

    fs::path app_dir_;
    fs::path data_dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<WineProcess> program_;
};

TEST_F(WineApp, WithoutWebViewRuntimeSaysWhatIsMissingAndEndsBeforeSetUp) {
    write_settings();
    WineProcess velket({win_path("velket.exe").string()});
    std::string box;
    ASSERT_NO_FATAL_FAILURE(said_and_ended_before_setup(velket, box));
    EXPECT_NE(box.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << box;
    EXPECT_NE(box.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << box;
    EXPECT_EQ(drive("window"), "none");
}

TEST_F(WineApp, AWebViewThatCannotBeMadeIsSaidAndEndsBeforeSetUp) {
    write_settings();
    ScopedEnvVar failing("VELKET_TEST_PAGE_FAILS", "the runtime's folder is in use");
    WineProcess velket({win_path("velket-test-shell.exe").string()});
    std::string box;
    ASSERT_NO_FATAL_FAILURE(said_and_ended_before_setup(velket, box));
    EXPECT_NE(box.find("could not make its window"), std::string::npos) << box;
    EXPECT_NE(box.find("the runtime's folder is in use"), std::string::npos) << box;
}

TEST_F(WineApp, ShippedProgramIsWindowedAndImportsOnlyWindowsAndTheLoader) {
    ASSERT_TRUE(fs::exists(win_path("WebView2Loader.dll")));
    const std::string dump =
        output_of(fmt::format("x86_64-w64-mingw32-objdump -p '{}'", win_path("velket.exe").string()));
    EXPECT_TRUE(std::regex_search(dump, std::regex(R"(Subsystem\s+00000002\s+\(Windows GUI\))"))) << dump;
    // Windows' own libraries (msvcrt.dll is the system's C runtime) and the
    // WebView2 loader that ships beside the program; the C++ runtime is inside.
    const std::set<std::string> allowed = {"advapi32.dll", "bcrypt.dll",        "crypt32.dll", "gdi32.dll",
                                           "iphlpapi.dll", "kernel32.dll",      "msvcrt.dll",  "mswsock.dll",
                                           "ole32.dll",    "shell32.dll",       "shlwapi.dll", "user32.dll",
                                           "ws2_32.dll",   "webview2loader.dll"};
    std::set<std::string> imported;
    const std::regex dll(R"(DLL Name: (\S+))");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), dll); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        imported.insert(name);
        EXPECT_TRUE(allowed.contains(name)) << "imports " << name;
    }
    EXPECT_TRUE(imported.contains("webview2loader.dll"));
    EXPECT_TRUE(imported.contains("user32.dll"));

    // As Windows reads the file: the icon's six sizes in 32-bit colour first,
    // the manifest's DPI awareness and common controls, the version.
    EXPECT_EQ(drive(fmt::format("resources '{}'", windows_path(win_path("velket.exe")))),
              "icons 16x32 24x32 32x32 48x32 64x32 256x32 | dpi PerMonitorV2 | controls 6.0.0.0 | version 0.2.0.0");
}

TEST_F(WineApp, StartsShownServesTabletsAndAnswersThePage) {
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown")) << drive("window");
    ASSERT_TRUE(log_has(fmt::format("listening on port {}", port_))) << log_text();
    expect_window_centred_at_its_size();
    EXPECT_TRUE(std::regex_search(log_text(), std::regex(R"(^\d+ \[INFO\] Drevmoor Velket 0\.2\.0 starting\n)")))
        << log_text();

    // A tablet pairs with what the data folder holds and gets in.
    auto pairing = qorvex::e2e::read_pairing(data_dir_);
    ASSERT_TRUE(pairing) << pairing.error();
    auto tablet = qorvex::e2e::TabletClient::connect(port_, pairing->fingerprint, 10s);
    ASSERT_TRUE(tablet) << tablet.error();
    auto hello = (*tablet)->hello(10s);
    ASSERT_TRUE(hello) << hello.error();
    ASSERT_TRUE((*tablet)->auth("keys", pairing->key, "Wine tablet", "VLKTAUTH"));
    auto ready = (*tablet)->read_line(10s);
    ASSERT_TRUE(ready.ok()) << qorvex::e2e::to_string(ready.status);
    EXPECT_NE(ready.data.find("\"ready\""), std::string::npos) << ready.data;

    // The page's commands through the bridge's protocol.
    auto state = page_call("state");
    ASSERT_EQ(state.value("ok", false), true) << state.dump();
    EXPECT_EQ(state["id"], 7);
    EXPECT_EQ(state["value"]["port"], port_);
    EXPECT_EQ(state["value"]["tablets"], nlohmann::json::array({"Wine tablet"})) << state.dump();
    auto unknown = page_call("State");
    EXPECT_EQ(unknown, nlohmann::json::parse(R"({"id":7,"ok":false,"error":"unknown command: State"})"));
    EXPECT_EQ(page_call("release_all"), nlohmann::json::parse(R"({"id":7,"ok":true,"value":null})"));
    screenshot("started");
}

TEST_F(WineApp, CloseHidesAndTheTrayBringsTheWindowBack) {
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown"));
    ASSERT_TRUE(log_has("listening on port"));

    drive("close");
    ASSERT_TRUE(window_becomes("hidden"));
    EXPECT_TRUE(program_->running());

    // Only the left button going up shows it; the going down, the middle
    // button and a pointer move do not.
    for (const char* other : {"ldown", "mup", "move"}) {
        drive(fmt::format("tray {}", other));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(drive("window").starts_with("hidden")) << other;
    }
    drive("tray lup");
    ASSERT_TRUE(window_becomes("shown"));

    // Not smaller than 380 by 560.
    drive("resize 200 200");
    int width = 0, height = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(drive("size").c_str(), "client %dx%d at %d,%d", &width, &height, &x, &y), 4);
    EXPECT_GE(width, 380);
    EXPECT_GE(height, 560);

    drive("minimize");
    ASSERT_TRUE(window_becomes("minimized"));
    drive("tray lup");
    EXPECT_TRUE(window_becomes("shown"));

    // A right click opens the menu and does not show a hidden window.
    drive("close");
    ASSERT_TRUE(window_becomes("hidden"));
    drive("tray rup");
    ASSERT_TRUE(eventually([&] { return drive("menu") == "open"; }));
    screenshot("tray-menu");
    EXPECT_TRUE(drive("window").starts_with("hidden"));
    drive("pick 1");  // "Open Drevmoor Velket"
    EXPECT_TRUE(window_becomes("shown"));
    EXPECT_EQ(drive("menu"), "closed");
}

TEST_F(WineApp, MenuLetsGoOfKeysAndQuitsAfterItsWait) {
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown"));
    ASSERT_TRUE(log_has("listening on port"));

    pick_from_tray_menu(2);  // "Let go of all keys"
    ASSERT_TRUE(eventually([&] { return drive("menu") == "closed"; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program_->running());

    pick_from_tray_menu(3);  // "Quit Drevmoor Velket"
    const auto picked = Clock::now();
    auto status = program_->wait(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(Clock::now() - picked, 250ms);
    EXPECT_EQ(drive("window"), "none");
}

TEST_F(WineApp, SecondStartShowsTheFirstWindowAndEndsWithZero) {
    write_settings();
    start_test_shell({"--hidden"});
    ASSERT_TRUE(log_has("listening on port"));
    ASSERT_TRUE(window_becomes("hidden")) << drive("window");

    WineProcess second({win_path("velket-test-shell.exe").string(), "--hidden"});
    auto status = second.wait(60s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(window_becomes("shown"));
    EXPECT_TRUE(program_->running());
    // The second start wrote nothing.
    const std::string log = log_text();
    EXPECT_EQ(log.find("starting"), log.rfind("starting")) << log;
}

TEST_F(WineApp, SecondStartThatCannotReachTheFirstStillEndsWithZero) {
    write_settings();
    // Something holds the guard but has no window to hand the start to; with
    // "deny" its guard also refuses this user access, as that of a first
    // copy that runs elevated does.
    for (const char* how : {"open", "deny"}) {
        SCOPED_TRACE(how);
        WineProcess guard({win_path("velket-drive.exe").string(), "hold-guard", "40000", how});
        ASSERT_TRUE(eventually([&] { return drive("window") == "none" && guard.running(); }, 5s));
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(guard.running());

        WineProcess start({win_path("velket-test-shell.exe").string()});
        auto status = start.wait(60s);
        ASSERT_TRUE(status) << "the start did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_FALSE(fs::exists(data_dir_ / "velket.log"));
    }
}

TEST_F(WineApp, HeldPortLeavesTheProgramInTheTrayWithTheText) {
    HeldPort held(port_);
    ASSERT_TRUE(held.held());
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown"));
    ASSERT_TRUE(log_has("Velket didn't start: ")) << log_text();

    // The program's own text for a port in use.
    const std::string text = startup_error_text(qorvex::IoError(qorvex::ErrorKind::AddrInUse, ""), port_);
    auto state = page_call("state");
    EXPECT_EQ(state["ok"], false) << state.dump();
    EXPECT_EQ(state["error"], text);
    EXPECT_EQ(page_call("new_pairing_code")["error"], text);
    screenshot("held-port");

    pick_from_tray_menu(3);
    auto status = program_->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(WineApp, ShellDecisionsHoldAgainstTheWebViewSdk) {
    // The glue's own unit tests, built against the SDK's header.
    WineProcess glue({win_path("test_win_shell_glue.exe").string(), "--gtest_brief=1"});
    auto status = glue.wait(60s);
    ASSERT_TRUE(status) << "the glue tests did not end";
    EXPECT_EQ(*status, 0);
}

TEST_F(WineApp, RefusedTrayIconIsTriedAgainWhileTheServiceRuns) {
    // Explorer too busy for the first three tries, as at sign-in.
    const fs::path record = start_with_tray_record(3);
    // The service does not wait for the icon.
    ASSERT_TRUE(log_has(fmt::format("listening on port {}", port_))) << log_text();
    ASSERT_TRUE(eventually([&] { return read_text(record).find("add ok") != std::string::npos; }, 20s))
        << read_text(record);
    // Each try first looks whether Explorer has the icon after all.
    const std::string tries =
        "add refused 16\nmodify refused 16\nadd refused 16\nmodify refused 16\nadd refused 16\n"
        "modify refused 16\nadd ok 16\n";
    EXPECT_EQ(read_text(record), tries);
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(page_call("release_all")["ok"], true);

    // No more tries once it is there; Explorer starting again brings it back,
    // and the notification area's DPI going to 144 gives it the 24-pixel image.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(read_text(record), tries);
    drive("taskbar-created");
    drive("tray-dpi 144");
    EXPECT_TRUE(eventually(
        [&] { return read_text(record).ends_with("add ok 16\ndelete ok 0\nadd ok 16\nmodify ok 24\n"); }, 10s))
        << read_text(record);

    pick_from_tray_menu(3);
    ASSERT_TRUE(program_->wait(30s));
    EXPECT_TRUE(read_text(record).ends_with("delete ok 0\n")) << read_text(record);
}

TEST_F(WineApp, TrayIconThatExplorerTookLateIsKnownAndTakenAwayAtQuit) {
    // Explorer refuses every add the program asks for, but takes the icon
    // in the end (here the driver adds it on the program's behalf).
    const fs::path record = start_with_tray_record(1000);
    ASSERT_TRUE(log_has("listening on port")) << log_text();
    ASSERT_TRUE(eventually([&] { return read_text(record).starts_with("add refused 16\n"); }, 20s));
    ASSERT_EQ(drive("tray-add"), "added");
    // The next try finds it there, and the tries stop.
    ASSERT_TRUE(eventually([&] { return read_text(record).ends_with("modify ok 16\n"); }, 20s)) << read_text(record);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(read_text(record).ends_with("modify ok 16\n")) << read_text(record);

    pick_from_tray_menu(3);
    ASSERT_TRUE(program_->wait(30s));
    EXPECT_TRUE(read_text(record).ends_with("modify ok 16\ndelete ok 0\n")) << read_text(record);
}

TEST_F(WineApp, HiddenStartNeverShowsTheWindow) {
    write_settings();
    const fs::path seen = data_dir_.parent_path() / "watch.txt";
    fs::remove(seen);
    WineProcess watcher({win_path("velket-drive.exe").string(), "watch-start", windows_path(seen), "90000"});
    ASSERT_TRUE(eventually([&] { return read_text(seen).starts_with("watching"); }, 30s));
    start_test_shell({"--hidden"});
    ASSERT_TRUE(watcher.wait(120s)) << "the watcher did not end";
    EXPECT_EQ(read_text(seen), "watching\nnever shown, never in front, loaded\n");
    EXPECT_TRUE(log_has("listening on port"));
    EXPECT_EQ(drive("window"), "hidden");
    EXPECT_TRUE(drive("page-state").starts_with("visible no")) << drive("page-state");

    // The first show, when the player asks, is the window as a normal start
    // shows it: 440 by 720, in the middle, in front, keys on the page.
    drive("tray lup");
    ASSERT_TRUE(eventually([&] { return drive("window") == "shown front"; }, 10s)) << drive("window");
    expect_window_centred_at_its_size();
    EXPECT_TRUE(eventually([&] { return drive("page-state").starts_with("visible yes"); }, 10s));
    EXPECT_TRUE(eventually([&] { return drive("focus") == "DrevmoorVelket.TestPage"; }, 10s)) << drive("focus");
}

TEST_F(WineApp, OldWebViewFolderGoesBeforeSetUpAndWhatALinkInItPointsToStays) {
    write_settings();
    const fs::path old = data_dir_ / "WebView2";
    const fs::path cache = old / "EBWebView" / "Default" / "Cache";
    fs::create_directories(cache);
    for (int i = 0; i < 50; ++i) std::ofstream(cache / fmt::format("f_{:06}", i)) << "cached";
    std::ofstream(old / "EBWebView" / "Local State") << "{}";
    fs::permissions(old / "EBWebView" / "Local State", fs::perms::owner_read);
    // A link inside to a folder elsewhere: never entered.
    const fs::path elsewhere = data_dir_.parent_path() / "velket-elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep";
    fs::create_directory_symlink(elsewhere, old / "link");

    start_test_shell();
    ASSERT_TRUE(log_has("listening on port")) << log_text();
    EXPECT_FALSE(fs::exists(old / "EBWebView"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    // Wine cannot remove a link to a folder; Windows removes it, and the
    // folder with it.
    EXPECT_TRUE(!fs::exists(old) || fs::is_symlink(old / "link"));
    EXPECT_TRUE(fs::exists(data_dir_ / "settings.json"));
    EXPECT_TRUE(fs::exists(data_dir_ / "identity.json"));
    fs::remove_all(elsewhere);
}

TEST_F(WineApp, PageFollowsTheWindowAndHasTheFocus) {
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown"));
    ASSERT_TRUE(log_has("listening on port"));
    // Keys go to the page from the start, not to the window around it.
    EXPECT_TRUE(eventually([&] { return drive("focus") == "DrevmoorVelket.TestPage"; }, 10s)) << drive("focus");
    EXPECT_TRUE(drive("page-state").starts_with("visible yes")) << drive("page-state");

    auto moves = [&] {
        unsigned long count = 0;
        std::sscanf(drive("page-state").c_str(), "visible %*s moves %lu", &count);
        return count;
    };
    const unsigned long before = moves();
    drive("move 30 40");
    EXPECT_TRUE(eventually([&] { return moves() > before; }, 10s));

    // Hidden or minimised, the page is told it is not seen.
    const std::pair<const char*, const char*> steps[] = {
        {"close", "visible no"}, {"tray lup", "visible yes"}, {"minimize", "visible no"}, {"tray lup", "visible yes"}};
    for (const auto& [step, state] : steps) {
        drive(step);
        EXPECT_TRUE(eventually([&] { return drive("page-state").starts_with(state); }, 10s))
            << step << ": " << drive("page-state");
    }
    EXPECT_TRUE(eventually([&] { return drive("focus") == "DrevmoorVelket.TestPage"; }, 10s)) << drive("focus");
}

TEST_F(WineApp, RightClickMenuNeverRaisesTheWindow) {
    write_settings();
    start_test_shell();
    ASSERT_TRUE(window_becomes("shown"));
    ASSERT_TRUE(log_has("listening on port"));
    drive("tray rup");
    ASSERT_TRUE(eventually([&] { return drive("menu") == "open"; }));
    // The menu's owner stands in front while it shows, not the window "main".
    EXPECT_EQ(drive("front"), "DrevmoorVelket.Tray");
    screenshot("tray-menu-owner");
    drive("pick 1");  // "Open Drevmoor Velket"
    EXPECT_TRUE(eventually([&] { return drive("window") == "shown front"; }, 10s)) << drive("window");
}

TEST_F(WineApp, PortHeldWithExclusiveUseShowsThePortText) {
    // Another copy of the service holds the port the way the service does.
    WineProcess holder({win_path("velket-drive.exe").string(), "hold-port", std::to_string(port_), "40000"});
    ASSERT_TRUE(eventually([&] { return qorvex::e2e::TabletClient::connect_tcp_only(port_, 500ms).has_value(); }, 20s));
    write_settings();
    start_test_shell();
    ASSERT_TRUE(log_has("Velket didn't start: ")) << log_text();
    const std::string text = startup_error_text(qorvex::IoError(qorvex::ErrorKind::AddrInUse, ""), port_);
    EXPECT_EQ(page_call("state")["error"], text);
}

}  // namespace
}  // namespace velket
