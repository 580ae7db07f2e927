#pragma once
// The program under test in a real X server: starting it with its own data
// folder, a tray host (trayer), looking at its windows through Xlib, clicking
// and typing with xdotool, screenshots with ImageMagick's import and QR codes
// read with zbarimg. Runs inside with-desktop (Xvfb and a session bus).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velket::gui {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process started by a test, killed when the object goes unless it ended.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& output);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the process ended within the time; none otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // When the process was seen to end (by wait or running).
    Clock::time_point ended_at() const { return ended_at_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    Clock::time_point ended_at_;
};

// How long a wait for something that must happen may take: only a hang
// exceeds it, even on a slow machine running other suites beside this one.
inline constexpr std::chrono::seconds kHang{60};

// Polls pred every 50 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs a shell command, answers its standard output.
std::string run(const std::string& command);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The X display's windows as the tests need them.
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The program's top-level window of this title, when it exists.
    std::optional<unsigned long> toplevel(const std::string& title);
    bool viewable(unsigned long window);
    Rect geometry(unsigned long window);
    // The smallest size the window asks its window manager for (0 0 when none).
    std::pair<int, int> min_size(unsigned long window);
    std::pair<int, int> screen_size();
    // The tray icon's window inside trayer's panel, when one is embedded.
    std::optional<unsigned long> tray_icon();
    // A pop-up menu of the program on screen (an override-redirect window).
    bool menu_open();
    // Asks the window to close, as a window manager's close button does.
    void request_close(unsigned long window);

private:
    void* display_;
};

// Screenshot of the whole screen into path.
void screenshot(const std::filesystem::path& path);
// The text of the QR code in the picture, when zbarimg finds one.
std::optional<std::string> read_qr(const std::filesystem::path& path);

// The colour of one pixel of the picture as "#rrggbb".
std::string pixel(const std::filesystem::path& path, int x, int y);

// Where screenshots are kept for a person to look at.
std::filesystem::path shots_dir();

}  // namespace velket::gui
