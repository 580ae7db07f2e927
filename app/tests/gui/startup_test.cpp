// Starts that go wrong, and the log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gui/fixture.hpp"

namespace velket::gui {
namespace {

using StartUp = ProgramTest;

// The test holds the configured port itself, so the program's bind on it fails; the program then
// shows its error view and keeps the tray icon instead of exiting.
TEST_F(StartUp, HeldPortShowsTheErrorViewAndKeepsTheTray) {
    // With a{} the port stays 0, so the kernel picks a free port for the bind; listen keeps that
    // port held until close at the end of the test.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname writes the port the kernel chose back into a, which is then read in host byte
    // order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The doubled braces are fmt escapes, so with port 41234 the settings text becomes {"port":
    // 41234}.
    settings(fmt::format(R"({{"port": {}}})", port));

    start_program();
    ASSERT_TRUE(wait_until([&] { return window_shown() && screen.tray_icon(); }, kHang)) << read_text(output);
    ASSERT_TRUE(wait_until([&] { return page_painted("held-port"); }, kHang)) << read_text(output);
    std::this_thread::sleep_for(1500ms);  // a poll or two later
    auto picture = shot("held-port");
    // read_qr gives an empty optional when no code can be found in the picture.
    EXPECT_FALSE(read_qr(picture));  // the error view, no pairing code
    EXPECT_NE(log_text().find("[WARN] Velket didn't start: "), std::string::npos) << log_text();
    EXPECT_TRUE(program->running());
    ::close(fd);
}

// From the first moment the window is on screen until the page has painted,
// the window shows only the page's dark ground; the start prints no GTK
// assertion; the tray icon carries its id as its window class.
TEST_F(StartUp, WindowIsDarkFromTheStartAndStartsCleanly) {
    start_program();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, kHang)) << read_text(output);
    std::vector<std::string> colours;
    int n = 0;
    // Each poll samples the pixel four rows below the top edge at the window's centre, until a QR
    // code can be read, so colours holds every frame before painting plus the painted one.
    ASSERT_TRUE(wait_until(
        [&] {
            Rect r = screen.geometry(*main_window());
            auto picture = shot("start-" + std::to_string(n++));
            colours.push_back(pixel(picture, r.x + r.width / 2, r.y + 4));
            return read_qr(picture).has_value();
        },
        kHang))
        << read_text(output);
    for (const auto& colour : colours)
        EXPECT_EQ(colour, "#0A1219") << "at the top of the window, in order: " << ::testing::PrintToString(colours);

    ASSERT_TRUE(wait_until([&] { return screen.tray_icon().has_value(); }, kHang));
    // xprop prints WM_CLASS as an instance and class pair, and both must be "velket".
    EXPECT_NE(run("xprop -id " + std::to_string(*screen.tray_icon()) + " WM_CLASS").find("\"velket\", \"velket\""),
              std::string::npos);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_text(output).find("CRITICAL"), std::string::npos) << read_text(output);
}

TEST_F(StartUp, DataFolderBlockedByAFileEndsWithoutTrayIcon) {
    std::filesystem::remove_all(data_home);
    // A plain file at data_home's path stands where the data folder must be made.
    std::ofstream(data_home) << "a file where the folder goes";
    start_program();
    bool tray_seen = false;
    auto status = std::optional<int>();
    wait_until(
        [&] {
            // The flag is latched across polls, so an icon that shows only briefly still counts.
            tray_seen = tray_seen || screen.tray_icon().has_value();
            return !program->running();
        },
        kHang);
    // A wait of 0ms only collects the exit status, which is empty if the program still runs.
    status = program->wait(0ms);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(tray_seen);
}

TEST_F(StartUp, LogFileRotationAndLines) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // An old log of 1'000'001 bytes is dropped before writing; one of exactly 1'000'000 is kept
    // with the new lines after it.
    for (auto c : {Case{1'000'001, false}, Case{1'000'000, true}}) {
        std::ofstream(data / "velket.log", std::ios::binary) << std::string(c.size, 'x');
        start_program();
        ASSERT_TRUE(wait_until([&] { return listening_port().has_value(); }, kHang)) << read_text(output);
        std::string log = log_text();
        std::string kept = c.kept ? std::string(c.size, 'x') : std::string();
        ASSERT_TRUE(log.starts_with(kept)) << c.size;
        // After any kept bytes, the log must hold exactly the two start lines.
        std::string lines = log.substr(kept.size());
        static const std::regex expected(
            R"(\d+ \[INFO\] Drevmoor Velket 0\.2\.0 starting\n\d+ \[INFO\] listening on port \d+\n)");
        EXPECT_TRUE(std::regex_match(lines, expected)) << lines;
        program.reset();  // killed; the next run starts anew
        // The window must be gone before the next pass starts, so the next start cannot meet the
        // old window.
        ASSERT_TRUE(wait_until([&] { return !main_window(); }, kHang));
    }
}

}  // namespace
}  // namespace velket::gui
