#pragma once
// The desktop window shell as the program sees it: one web-view window built
// from a configuration, a tray icon with a context menu, a single-instance
// guard, the page's commands, the per-user data folder and the one Running
// value. Each system has its own implementation (gtk/ on Linux, win32/ on
// Windows); the program's logic in app/src/main talks to nothing else.
//
// Every handler is called on the main thread, one at a time, by the shell's
// event loop; no handler runs while another does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velket {

struct Running;

namespace shell {

// A picture in 32-bit RGBA, rows top to bottom, no padding between rows.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The window the program knows by its label. What showing, hiding, restoring
// and focusing report is for the shell's own use: the program ignores it.
class Window {
public:
    virtual const std::string& label() const = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool unminimize() = 0;
    virtual bool set_focus() = 0;
    virtual ~Window() = default;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    // Set by the handler of a close request to keep the window from closing.
    bool close_prevented = false;

    void prevent_close() { close_prevented = true; }
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Down, Up };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
    std::string id;  // the tray icon's id
    double x = 0;    // pointer position on the screen
    double y = 0;
};

// One entry of a context menu: an item with its id and text, or a separator.
struct MenuEntry {
    std::string id;
    std::string text;
    bool separator = false;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = false;
    std::optional<Icon> icon;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

struct WindowConfig {
    std::string label;
    std::string page;  // the page file served to it, for example "index.html"
    std::string title;
    int width = 0;  // logical pixels of the content area
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
};

struct Config {
    std::string identifier;  // reverse-domain name; the data folder's last component
    std::string version;
    std::string content_security_policy;  // sent with every file of the page
    WindowConfig window;
};

// A page command's answer: the JSON text of the value, or an error text.
using CommandAnswer = std::expected<std::string, std::string>;

class Shell {
public:
    // --- registration, before run() ---

    // Called in the running instance when the program is started again by the
    // same user: the second start's arguments and working folder. The second
    // process hands them over and ends with status 0 before making anything.
    virtual void on_second_instance(std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;
    // Called once, after the window was created and shown, before the page can
    // load; an error ends the program with a failure status (nothing shown).
    virtual void on_setup(std::function<std::expected<void, std::string>()> hook) = 0;
    virtual void on_window_event(std::function<void(Window&, WindowEvent&)> handler) = 0;
    // Answers the page's calls of window.__VELKET__.invoke(name); none means
    // the name is not handled, and the shell answers with its own error.
    virtual void on_command(std::function<std::optional<CommandAnswer>(std::string_view name)> handler) = 0;

    // Runs the event loop with the configured window until exit() or a set-up
    // error; answers the process's exit status. An error means the shell could
    // not be built at all.
    virtual std::expected<int, std::string> run(const Config& config) = 0;

    // --- while running ---

    // The program's command line, its own path first.
    virtual std::vector<std::string> args() const = 0;
    // The per-user application-data folder joined with the identifier.
    virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;
    // The one Running value: the first one stored stays, later ones are dropped.
    virtual void store_running(std::shared_ptr<const Running> running) = 0;
    virtual std::shared_ptr<const Running> running() const = 0;
    virtual std::optional<Icon> default_icon() const = 0;
    virtual std::expected<void, std::string> build_tray(TrayConfig tray) = 0;
    // The window of that label, or none.
    virtual Window* window(std::string_view label) = 0;
    // Ends the event loop; the process then ends with this status.
    virtual void exit(int status) = 0;

    virtual ~Shell() = default;
};

}  // namespace shell
}  // namespace velket
