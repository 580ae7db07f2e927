/*
 * Tests start-up against a RecordingShell that records the stored Running state, the tray it was
 * given and the calls made on its main window. Each SetupTest points the data folder at a fresh
 * temporary home and writes settings with port 0 before the test runs, so the service binds a free
 * port and tests do not collide over the default. HeldPort keeps a port bound so a start can be
 * made to fail with address-in-use. The free functions behind set-up (log rotation, error text,
 * configured port, run_program) are checked on their own. Every test shares one Runtime.
 */
#include "main/setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "main/program.hpp"
#include "main/running.hpp"
#include "support/files.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

namespace velket {
namespace {

namespace fs = std::filesystem;

using test::write_text;

// Built on the first call and never deleted, so every test in the file uses the same Runtime and
// it lives until the process ends.
Runtime& runtime() {
    static Runtime* r = new Runtime(2);
    return *r;
}

// A TCP port held on all IPv4 addresses for as long as the object lives.
class HeldPort {
public:
    // sin_port is left zero by the value-initialised sockaddr_in, so bind lets the system pick a
    // free port, and getsockname reads back which one it was.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Binding on every address and listening makes a later bind of the same port by the
        // service fail with address-in-use; without a held port the test cannot say anything, so
        // it aborts.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing the descriptor is what frees the port again.
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class SetupTest : public ::testing::Test {
protected:
    qorvex::test::TempDir home;
    // The data folder sits two levels below the temporary home, so removing home / "share" takes
    // the whole folder and its parents away.
    fs::path data = home / "share" / "org.drevmoor.velket";
    test::RecordingShell shell;

    // Port 0 in settings.json makes the service take any free port instead of the default 2943.
    void SetUp() override {
        shell.data_folder = data;
        fs::create_directories(data);
        settings(R"({"port": 0})");
    }
    void settings(std::string_view text) { write_text(data / "settings.json", text); }
    // Valid only once set-up has stored a Running; callers assert shell.stored before using it.
    const Running& running() const { return *shell.stored; }
};

TEST_F(SetupTest, StartsTheServiceKeepsItAndBuildsTheTray) {
    ASSERT_TRUE(setup(shell, runtime()));
    ASSERT_TRUE(shell.stored);
    ASSERT_TRUE(running().up());
    // Port 0 was asked for, but the stored core reports the port actually bound, which is never 0.
    EXPECT_NE(running().up()->core.port, 0);
    EXPECT_EQ(*running().up()->core.data_dir, data);
    EXPECT_TRUE(shell.tray);
    EXPECT_TRUE(shell.main.calls.empty());  // shown as created; not hidden
    EXPECT_TRUE(fs::exists(data / "velket.log"));
    EXPECT_TRUE(fs::exists(data / "identity.json"));
}

// With the folder gone there are no settings either, so the service takes
// the default port, which another program on the machine (or another test's
// program) may hold: the outcome of the start is not this test's business,
// only that set-up made the folder and stored one.
TEST_F(SetupTest, MakesTheDataFolderWithItsParents) {
    fs::remove_all(home / "share");
    ASSERT_TRUE(setup(shell, runtime()));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_NE(shell.stored, nullptr);
}

TEST_F(SetupTest, HiddenHidesTheWindowAtTheEnd) {
    shell.command_line = {"velket", "--hidden"};
    ASSERT_TRUE(setup(shell, runtime()));
    EXPECT_EQ(shell.main.calls, std::vector<std::string>{"hide"});

    // A second set-up in the same data folder with a shell that has no window: asking to start
    // hidden must still succeed when there is nothing to hide.
    test::RecordingShell windowless;
    windowless.data_folder = data;
    windowless.has_window = false;
    windowless.command_line = {"velket", "--hidden"};
    settings(R"({"port": 0})");
    EXPECT_TRUE(setup(windowless, runtime()));
}

// The held port is written into settings, so the service's bind fails with address-in-use and the
// message names that configured port.
TEST_F(SetupTest, PortInUseNamesTheConfiguredPort) {
    HeldPort held;
    settings(fmt::format(R"({{"port": {}}})", held.port()));
    shell.command_line = {"velket", "--hidden"};
    // A failed start is still a successful set-up: the failure is kept as Running::Failed for the
    // program to show, not returned as an error.
    ASSERT_TRUE(setup(shell, runtime()));
    ASSERT_TRUE(running().failed());
    EXPECT_EQ(running().failed()->text,
              fmt::format("Another program is using Velket's port ({}). Close it, or change \"port\" in "
                          "settings.json, then start Velket again.",
                          held.port()));
    // The program stays in the tray, hidden as asked.
    EXPECT_TRUE(shell.tray);
    EXPECT_EQ(shell.main.calls, std::vector<std::string>{"hide"});
}

TEST_F(SetupTest, OtherStartErrorsAreShownWithTheirText) {
    // An identity whose key is too short makes the start fail with an error other than
    // address-in-use, so the text is the generic prefix followed by that error's own text.
    write_text(data / "identity.json", R"({"id": "0123abcd", "key": "short"})");
    ASSERT_TRUE(setup(shell, runtime()));
    ASSERT_TRUE(running().failed());
    EXPECT_EQ(running().failed()->text, "Velket couldn't start: identity.json has a bad key");
}

TEST_F(SetupTest, DataFolderBlockedByAFileEndsWithoutTray) {
    fs::remove_all(home / "share");
    // A regular file where the folder's parent should be makes creating the data folder fail, and
    // set-up returns an error before building a tray or storing any Running.
    write_text(home / "share", "a file where the folder goes");
    auto result = setup(shell, runtime());
    EXPECT_FALSE(result);
    EXPECT_FALSE(shell.tray);
    EXPECT_FALSE(shell.stored);
}

TEST_F(SetupTest, UnresolvedDataFolderIsAnError) {
    // An error from resolving the data folder is passed through unchanged as set-up's error.
    shell.data_folder = std::unexpected(std::string("no home"));
    auto result = setup(shell, runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no home");
}

TEST_F(SetupTest, TrayErrorFailsTheSetup) {
    // A tray that cannot be built fails the whole set-up with the shell's own text.
    shell.tray_error = "no tray host";
    auto result = setup(shell, runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no tray host");
}

TEST_F(SetupTest, LogFileThatIsAFolderIsNoError) {
    // A folder in the log file's place does not stop the service; logging goes without a file and
    // the folder is left untouched.
    fs::create_directory(data / "velket.log");
    ASSERT_TRUE(setup(shell, runtime()));
    EXPECT_TRUE(running().up());
    EXPECT_TRUE(fs::is_directory(data / "velket.log"));
}

// A link in the log's place: the program says so and goes on without a log
// file, and what the link points to is left as it was.
TEST_F(SetupTest, LogFileThatIsALinkIsNotFollowedAndSaidSo) {
    const fs::path theirs = home / "theirs.txt";
    write_text(theirs, "their line\n");
    // The mode is set here and read back afterwards, to show that neither the file's text nor its
    // permissions changed through the link.
    fs::permissions(theirs, fs::perms(0644));
    fs::create_symlink(theirs, data / "velket.log");
    qorvex::log::Capture capture;
    ASSERT_TRUE(setup(shell, runtime()));
    EXPECT_TRUE(running().up());
    EXPECT_EQ(test::read_text(theirs), "their line\n");
    EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(data / "velket.log"));
    // os error 40 is ELOOP on Linux: the link was refused rather than followed.
    const auto lines = capture.lines("drevmoor_velket");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "log file not opened: Too many levels of symbolic links (os error 40)"),
        lines.end())
        << ::testing::PrintToString(lines);
}

// The limit is 1'000'000 bytes: a file of exactly that size is kept and one byte more is deleted,
// read-only or not, since deleting a file depends on the folder's permissions on POSIX; an empty
// file is kept.
TEST(RotateLogFile, DeletesOnlyFilesLargerThanTheLimit) {
    struct Case {
        std::uintmax_t size;
        bool read_only;
        bool kept;
    };
    for (const auto& c : {Case{1'000'000, false, true}, Case{1'000'001, false, false}, Case{1'000'001, true, false},
                          Case{999, true, true}, Case{0, false, true}}) {
        qorvex::test::TempDir dir;
        auto path = dir / "velket.log";
        write_text(path, std::string(c.size, 'x'));
        if (c.read_only) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
        rotate_log_file(path);
        EXPECT_EQ(fs::exists(path), c.kept) << c.size << " read-only " << c.read_only;
    }
    qorvex::test::TempDir dir;
    // A missing path is a no-op, and a folder carrying the log's name is never removed.
    rotate_log_file(dir / "missing.log");  // nothing there: nothing happens
    fs::create_directory(dir / "folder.log");
    rotate_log_file(dir / "folder.log");
    EXPECT_TRUE(fs::is_directory(dir / "folder.log"));
}

// Only AddrInUse gets the advice naming the port; any other error gets the generic prefix with its
// own text, and the port (80 here) is not mentioned.
TEST(StartupErrorText, AddressInUseAndOthers) {
    EXPECT_EQ(startup_error_text(qorvex::IoError(qorvex::ErrorKind::AddrInUse, "Address in use (os error 98)"), 2950),
              "Another program is using Velket's port (2950). Close it, or change \"port\" in settings.json, then "
              "start Velket again.");
    EXPECT_EQ(startup_error_text(qorvex::IoError::from_os(EACCES), 80),
              "Velket couldn't start: Permission denied (os error 13)");
}

// The default 2943 is used both when settings.json is missing and when it is not valid JSON.
TEST(ConfiguredPort, FromSettingsOrTheDefault) {
    qorvex::test::TempDir dir;
    EXPECT_EQ(configured_port(dir.path()), 2943);
    write_text(dir / "settings.json", R"({"port": 2950})");
    EXPECT_EQ(configured_port(dir.path()), 2950);
    write_text(dir / "settings.json", "not json");
    EXPECT_EQ(configured_port(dir.path()), 2943);
}

TEST(RunProgram, RegistersEverythingAndDescribesTheWindow) {
    test::RecordingShell shell;
    shell.data_folder = std::unexpected(std::string("stop before the service"));
    // The data folder error stops set-up before the service starts, but every handler is
    // registered before that point, so all four are set.
    EXPECT_EQ(run_program(shell, runtime()), 1);  // the set-up error ends the program
    EXPECT_TRUE(shell.second_instance && shell.setup_hook && shell.window_event && shell.command);
    const auto& c = shell.config;
    EXPECT_EQ(c.identifier, "org.drevmoor.velket");
    EXPECT_EQ(c.version, "0.2.0");
    EXPECT_EQ(c.content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.page, "index.html");
    EXPECT_EQ(c.window.title, "Drevmoor Velket");
    EXPECT_EQ(std::tie(c.window.width, c.window.height, c.window.min_width, c.window.min_height),
              std::make_tuple(440, 720, 380, 560));
    EXPECT_TRUE(c.window.centered);

    // The registered handlers are the program's own.
    shell.second_instance({"velket", "--hidden"}, "/");
    EXPECT_EQ(shell.main.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    // A close request is prevented, so closing the window does not end the program.
    shell::WindowEvent close{.kind = shell::WindowEvent::Kind::CloseRequested};
    shell.window_event(shell.main, close);
    EXPECT_TRUE(close.close_prevented);
    // A command name the program does not know is refused.
    EXPECT_FALSE(shell.command("nope"));
}

TEST(RunProgram, ShellThatCannotBeBuiltSaysSoOnStandardError) {
    test::RecordingShell shell;
    shell.build_ok = false;
    ::testing::internal::CaptureStderr();
    // When the shell cannot be built there is no window to show an error in, so the program's
    // title and the shell's error text go to standard error and the status is 1.
    int status = run_program(shell, runtime());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Drevmoor Velket failed to start: no display\n");
}

}  // namespace
}  // namespace velket
