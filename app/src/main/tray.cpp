/*
 * Implements the tray side of the program. build_tray describes the icon and its menu, and routes
 * the shell's tray callbacks to on_tray_icon and on_tray_menu. Those handlers, like the close and
 * second-start handlers, end in showing the window, releasing keys through the running service, or
 * exiting. The lambdas hold the shell by reference, so the shell must outlive the tray.
 */
#include "main/tray.hpp"

#include <thread>

#include "main/running.hpp"
#include "presser/presser.hpp"

namespace velket {

namespace {

// Lets go of every held key when the service runs; nothing otherwise.
void release_all(const shell::Shell& shell) {
    auto running = shell.running();
    // running() stays null until set-up stores the outcome. A Failed outcome has no presser, so
    // nothing is released.
    if (!running) return;
    if (const auto* up = running->up()) qorvex::presser::queue_release_all(up->core.state->presser);
}

}  // namespace

std::expected<void, std::string> build_tray(shell::Shell& shell) {
    shell::TrayConfig tray;
    tray.id = std::string(kTrayId);
    tray.tooltip = "Drevmoor Velket";
    tray.menu = {
        {.id = "open", .text = "Open Drevmoor Velket"},
        {.id = "release", .text = "Let go of all keys"},
        {.id = "", .text = "", .separator = true},
        {.id = "quit", .text = "Quit Drevmoor Velket"},
    };
    // Left clicks go to on_tray_icon instead, which shows the window.
    tray.menu_on_left_click = false;
    tray.icon = shell.default_icon();
    tray.on_menu = [&shell](std::string_view id) { on_tray_menu(shell, id); };
    tray.on_icon = [&shell](const shell::TrayIconEvent& event) { on_tray_icon(shell, event); };
    return shell.build_tray(std::move(tray));
}

void on_tray_icon(shell::Shell& shell, const shell::TrayIconEvent& event) {
    using E = shell::TrayIconEvent;
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Up) {
        show_main_window(shell);
    }
}

void on_tray_menu(shell::Shell& shell, std::string_view item_id, const Sleeper& sleep) {
    if (item_id == "open") {
        show_main_window(shell);
    } else if (item_id == "release") {
        release_all(shell);
    } else if (item_id == "quit") {
        // Keys are released before the wait, so the presser has the whole kQuitWait to send the
        // key-ups before shell.exit ends the loop.
        release_all(shell);
        // A non-empty sleeper is called instead of blocking this thread for kQuitWait (300 ms).
        if (sleep) {
            sleep(kQuitWait);
        } else {
            std::this_thread::sleep_for(kQuitWait);
        }
        shell.exit(0);
    }
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // Preventing the close keeps the window and its page alive, so "open" or a second start can
    // show it again.
    event.prevent_close();
    window.hide();
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
    show_main_window(shell);
}

void show_main_window(shell::Shell& shell) {
    shell::Window* window = main_window(shell);
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->set_focus();
}

shell::Window* main_window(shell::Shell& shell) { return shell.window(kMainWindow); }

bool started_hidden(std::span<const std::string> args) {
    for (const auto& arg : args) {
        // The match is exact: "--hidden=1" or "-hidden" do not count.
        if (arg == "--hidden") return true;
    }
    return false;
}

}  // namespace velket
