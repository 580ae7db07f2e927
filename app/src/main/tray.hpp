#pragma once
// The tray icon and its menu, the window's close button, and a second start:
// how the program lives in the tray with its one window "main".

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace velket {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "velket";
// How long "quit" waits after letting go of the keys, so that the presser
// thread can send the key-up events before the process ends.
inline constexpr std::chrono::milliseconds kQuitWait{300};

// Builds the menu (open, release, separator, quit) and the tray icon with the
// program's icon; the menu opens on right click only.
std::expected<void, std::string> build_tray(shell::Shell& shell);

// A left click (the button going up) shows the window; everything else is
// ignored (the shell opens the menu on right click by itself).
void on_tray_icon(shell::Shell& shell, const shell::TrayIconEvent& event);

// "open" shows the window; "release" lets go of all keys while the service
// runs; "quit" does that too, waits kQuitWait on this thread and ends the
// program with status 0. Other ids do nothing.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void on_tray_menu(shell::Shell& shell, std::string_view item_id, const Sleeper& sleep = {});

// A close request hides the window instead.
void on_window_event(shell::Window& window, shell::WindowEvent& event);

// Shows the window; the arguments (even "--hidden") are not looked at.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Restores, shows and focuses the window "main", when there is one.
void show_main_window(shell::Shell& shell);

shell::Window* main_window(shell::Shell& shell);

// Whether an argument (the program's path included) is exactly "--hidden".
bool started_hidden(std::span<const std::string> args);

}  // namespace velket
