#pragma once
// The desktop window shell on Windows: Win32 and a web view.
//
// - One instance per signed-in user (a named mutex in the session's
//   namespace, named with the user's SID), checked before any window exists.
//   A second start hands its arguments and working folder to the first with
//   WM_COPYDATA to its message-only window and ends with status 0, also when
//   the first cannot be reached.
// - The data folder is the RoamingAppData known folder joined with the
//   identifier; the web view keeps its own files (its cache) in the
//   LocalAppData known folder joined with the identifier.
// - Without a web-view runtime the shell says so in a message box of its own
//   and ends with kNoWindowStatus; the set-up step does not run.
// - The window "main" is sized in logical pixels for its monitor's DPI
//   (per-monitor DPI awareness v2 from the manifest), centred on that
//   monitor's work area, shown and focused, except in a start with
//   "--hidden", which never shows it; then the web view is made, then the
//   set-up step runs, then the page loads.
// - The web view's folder of earlier builds, inside the roaming data folder,
//   is removed on a thread of its own while the web view is made; the set-up
//   step (which narrows the data folder's ACL, walking all it holds) waits
//   for both.
// - The tray icon (Shell_NotifyIconW) belongs to a hidden window of its own,
//   which gets its mouse messages and stands in front while its menu (right
//   button) shows. An icon that cannot be added is tried again every second
//   for half a minute (Explorer busy at sign-in), and again whenever the
//   taskbar announces itself (TaskbarCreated); the program runs meanwhile.
//   It is taken away when the program ends, also when no try reported it.
// - Icons are loaded for the DPI they are shown at, and again when it changes.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "shell/shell.hpp"
#include "shell/win32/page_host.hpp"

namespace velket::shell::win32 {

// The origin the page is served from. ".invalid" never resolves, so nothing
// under it can come from the network.
inline constexpr const wchar_t* kPageOrigin = L"https://velket.invalid/";

// The system calls the tests of the shell replace.
struct ShellSystem {
    BOOL (*notify_icon)(DWORD message, NOTIFYICONDATAW* data) = &Shell_NotifyIconW;
};

// How often and how long an icon that could not be added is tried again.
inline constexpr std::chrono::milliseconds kTrayRetryInterval{1000};
inline constexpr int kTrayRetries = 30;

// The tray icon as far as Explorer lets the program know it. At a busy
// sign-in NIM_ADD can time out and report failure, yet add the icon a little
// later; adding it again is then refused for good. So each try after the
// first asks to change the icon before it asks to add it: when the change
// works, the icon is there. And the icon is taken away at the end whatever
// the tries reported, so that no icon of an ended program stays behind.
// Adding and trying take the icon's whole description (window, number,
// message, tooltip, image); an update, what changes; removal, its name.
class TrayIconKeeper {
public:
    explicit TrayIconKeeper(ShellSystem system) : system_(system) {}

    // Adds the icon and starts a new round of kTrayRetries tries. Answers
    // whether to try again after kTrayRetryInterval.
    bool add(NOTIFYICONDATAW data);
    // One try of the round; answers whether to try again.
    bool retry(NOTIFYICONDATAW data);
    // A new image for an icon that is there.
    void update(NOTIFYICONDATAW data);
    // Takes the icon away, once it was ever added or tried, and ends the round.
    void remove(NOTIFYICONDATAW data);
    // Explorer announced its taskbar: the icon may be gone with the old one,
    // or still there (then adding it is refused). Answers as add().
    bool taskbar_created(NOTIFYICONDATAW data);

    bool present() const { return present_; }

private:
    bool call(DWORD message, NOTIFYICONDATAW& data) { return system_.notify_icon(message, &data) != FALSE; }

    ShellSystem system_;
    bool tried_ = false;
    bool present_ = false;
    int retries_left_ = 0;
};

// The set-up step waits for the web view and for the removal of the old web
// view folder, which end in either order; it runs once, when the second of
// them is done.
class SetupGate {
public:
    // Answers true exactly once: when this makes both done.
    bool page_ready() { return arrive(page_ready_); }
    bool old_cache_gone() { return arrive(old_cache_gone_); }

private:
    bool arrive(bool& step) {
        if (step) return false;
        step = true;
        return page_ready_ && old_cache_gone_;
    }

    bool page_ready_ = false;
    bool old_cache_gone_ = false;
};

// Where earlier builds kept the web view's own folder: inside the roaming
// data folder, which the set-up step makes owner-only, file by file.
std::filesystem::path old_web_view_folder(const std::filesystem::path& data_dir);

// Removes a folder with all it holds, read-only files and folders included,
// also past the classic path length. A junction or symbolic link inside is
// removed itself: what it points to is never entered. Answers whether the
// folder is gone (or was never there); what cannot be removed stays.
bool remove_folder(const std::filesystem::path& folder);

// The shell's own message when the machine has no web-view runtime: what is
// missing, where it comes from, and the reason the check gave.
std::wstring no_runtime_message(const std::string& reason);

// The same when the runtime is there but the window's web view could not be
// made: the program ends before set-up, and says why.
std::wstring no_web_view_message(const std::string& reason);

// Whether the window "main" is shown at start: not when the program was
// started hidden (its autostart at sign-in).
bool shows_window_at_start(std::span<const std::string> args);

// What a start learns from its try to make the single-instance guard.
enum class GuardOutcome { First, Second, Failed };
// `made`: whether CreateMutexW gave a handle; `error`: GetLastError() after
// it. A guard made by an elevated first copy refuses a normal second one
// access: that is another instance too.
GuardOutcome guard_outcome(bool made, DWORD error);

std::unique_ptr<Shell> make_win32_shell(std::unique_ptr<PageHost> page, ShellSystem system = {});

}  // namespace velket::shell::win32
