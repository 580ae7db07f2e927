/*
 * Test helpers that drive the program under X. Process forks and execs a child with its output
 * appended to a file and extra environment entries, then reaps it with waitpid. The exit status is
 * kept in status_ once seen, which wait(), running() and the destructor all share. Screen holds
 * one Xlib connection for its lifetime and finds windows by walking the window tree by name.
 * Screenshots, QR reading and pixel sampling are run as shell commands through run().
 */
#include "gui/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velket::gui {

namespace {

// Turns the opaque display_ back into Xlib's Display, so the header needs no Xlib include.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// An unnamed window, or a failed fetch, gives an empty string.
std::string window_name(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
        std::string s = name;
        XFree(name);
        return s;
    }
    return {};
}

// The ids are copied out before the X-owned list is freed; an empty vector means the query failed
// or there are no children.
std::vector<Window> children(Display* d, Window w) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        out.assign(kids, kids + n);
        if (kids) XFree(kids);
    }
    return out;
}

// Depth first: each child's own name is checked before its subtree.
std::optional<Window> find_below(Display* d, Window w, const std::string& name) {
    for (Window c : children(d, w)) {
        if (window_name(d, c) == name) return c;
        if (auto found = find_below(d, c, name)) return found;
    }
    return std::nullopt;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output) {
    pid_ = ::fork();
    // Only the child runs this block.
    if (pid_ == 0) {
        // If the output file cannot be opened, the child keeps the parent's stdout and stderr.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // The entries are added to the inherited environment rather than replacing it.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        // execv does not search PATH, so argv[0] must be a path; if exec fails the child ends with
        // 127.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

Process::~Process() {
    // Only a child with no recorded status is killed, then reaped so that no zombie stays.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // On timeout status_ is still empty, so the answer is none.
    wait_until([this] { return !running(); }, timeout);
    return status_;
}

bool Process::running() {
    if (status_) return false;
    int st = 0;
    // WNOHANG answers 0 while the child runs. The status is stored because a reaped child cannot
    // be waited for again.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_at_ = Clock::now();
        // A child ended by a signal is reported as 128 plus its number; SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    // The predicate is checked before the deadline, so even a zero timeout checks once.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string run(const std::string& command) {
    std::string out;
    // If popen fails the answer is empty; the command's exit status is dropped.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

Screen::Screen() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) std::abort();
}

Screen::~Screen() { XCloseDisplay(dpy(display_)); }

std::optional<unsigned long> Screen::toplevel(const std::string& title) {
    Display* d = dpy(display_);
    // Only direct children of the root are searched.
    for (Window w : children(d, DefaultRootWindow(d))) {
        if (window_name(d, w) == title) return w;
    }
    return std::nullopt;
}

bool Screen::viewable(unsigned long window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy(display_), window, &a)) return false;
    return a.map_state == IsViewable;
}

Rect Screen::geometry(unsigned long window) {
    Display* d = dpy(display_);
    XWindowAttributes a{};
    // If the attributes cannot be read, width and height stay 0.
    XGetWindowAttributes(d, window, &a);
    int x = 0, y = 0;
    Window child = 0;
    // Translating the origin to root coordinates gives screen positions even for nested windows
    // such as the tray icon.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Rect{x, y, a.width, a.height};
}

std::pair<int, int> Screen::min_size(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    // {0, 0} when there are no normal hints or they set no minimum size.
    if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
}

std::pair<int, int> Screen::screen_size() {
    Display* d = dpy(display_);
    return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

std::optional<unsigned long> Screen::tray_icon() {
    Display* d = dpy(display_);
    auto panel = toplevel("panel");
    if (!panel) return std::nullopt;
    auto icon = find_below(d, *panel, "Drevmoor Velket");
    if (!icon || !viewable(*icon)) return std::nullopt;
    return *icon;
}

bool Screen::menu_open() {
    Display* d = dpy(display_);
    for (Window w : children(d, DefaultRootWindow(d))) {
        XWindowAttributes a{};
        // Only mapped override-redirect windows can be pop-ups.
        if (!XGetWindowAttributes(d, w, &a) || !a.override_redirect || a.map_state != IsViewable) continue;
        XClassHint hint{};
        bool ours = false;
        if (XGetClassHint(d, w, &hint)) {
            ours = hint.res_name != nullptr && std::strcmp(hint.res_name, "velket") == 0;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        // A menu is wider than a tooltip is tall; tooltips have the same class.
        if (ours && a.height > 40) return true;
    }
    return false;
}

void Screen::request_close(unsigned long window) {
    Display* d = dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    // The same WM_PROTOCOLS / WM_DELETE_WINDOW message a window manager sends. The flush sends it
    // now, because nothing else may flush the queue.
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

void screenshot(const std::filesystem::path& path) { run("import -window root '" + path.string() + "'"); }

std::optional<std::string> read_qr(const std::filesystem::path& path) {
    // zbarimg's errors are dropped and the trailing line endings stripped, so an empty answer
    // means no code was found.
    std::string out = run("zbarimg -q --raw '" + path.string() + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

std::string pixel(const std::filesystem::path& path, int x, int y) {
    std::string out = run("convert '" + path.string() + "' -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                          " -depth 8 txt:- 2>/dev/null");
    auto at = out.find('#', out.find('\n'));  // after the header line, which starts with '#' too
    // The answer takes 7 characters, "#" and six hex digits, e.g. "#0A1219"; it is empty when no
    // colour is found.
    return at == std::string::npos ? std::string() : out.substr(at, 7);
}

std::filesystem::path shots_dir() {
    std::filesystem::path dir = std::filesystem::path(VELKET_BINARY_DIR) / "app" / "gui-shots";
    // create_directories throws if the folder cannot be made.
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace velket::gui
