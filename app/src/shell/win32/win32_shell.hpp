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
// - The window "main" is sized in logical pixels for its monitor's DPI
//   (per-monitor DPI awareness v2 from the manifest), centred on that
//   monitor's work area, shown and focused; then the web view is made, then
//   the set-up step runs, then the page loads.
// - The tray icon (Shell_NotifyIconW) belongs to a hidden window of its own,
//   which gets its mouse messages and stands in front while its menu (right
//   button) shows. An icon that cannot be added is tried again every second
//   for half a minute (Explorer busy at sign-in), and again whenever the
//   taskbar announces itself (TaskbarCreated); the program runs meanwhile.
// - Icons are loaded for the DPI they are shown at, and again when it changes.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <memory>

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

// What a start learns from its try to make the single-instance guard.
enum class GuardOutcome { First, Second, Failed };
// `made`: whether CreateMutexW gave a handle; `error`: GetLastError() after
// it. A guard made by an elevated first copy refuses a normal second one
// access: that is another instance too.
GuardOutcome guard_outcome(bool made, DWORD error);

std::unique_ptr<Shell> make_win32_shell(std::unique_ptr<PageHost> page, ShellSystem system = {});

}  // namespace velket::shell::win32
