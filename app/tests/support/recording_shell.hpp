/*
 * Stands in for the window shell in tests. The program passes its hooks to the on_* setters, which
 * store them in public fields the test can call later. Requests to build a tray, show or hide the
 * window, or exit are recorded instead of carried out. The command line, data folder, icon and
 * build failures come from public fields the test sets before calling run. run keeps the config,
 * fails when build_ok is false, runs the set-up hook once, and returns 1 if the hook fails;
 * otherwise it returns the status given to exit, or 0.
 */
#pragma once
// A shell without a display for tests: it keeps what the program registers
// and builds, records what the program asks of its window, and answers from
// values the test sets.

#include <chrono>
#include <string>
#include <vector>

#include "main/running.hpp"
#include "shell/shell.hpp"

namespace velket::test {

// Each of the four window requests appends its name to calls and reports success.
class RecordingWindow final : public shell::Window {
public:
    explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    bool show() override { return record("show"); }
    bool hide() override { return record("hide"); }
    bool unminimize() override { return record("unminimize"); }
    bool set_focus() override { return record("focus"); }

    // Names in request order; set_focus is stored as "focus".
    std::vector<std::string> calls;

private:
    bool record(const char* what) {
        calls.emplace_back(what);
        return true;
    }
    std::string label_;
};

class RecordingShell final : public shell::Shell {
public:
    void on_second_instance(std::function<void(std::vector<std::string>, std::string)> h) override {
        second_instance = std::move(h);
    }
    void on_setup(std::function<std::expected<void, std::string>()> h) override { setup_hook = std::move(h); }
    void on_window_event(std::function<void(shell::Window&, shell::WindowEvent&)> h) override {
        window_event = std::move(h);
    }
    void on_command(std::function<std::optional<shell::CommandAnswer>(std::string_view)> h) override {
        command = std::move(h);
    }
    // Runs the set-up hook once, as the event loop would, and answers 0 or 1.
    std::expected<int, std::string> run(const shell::Config& c) override {
        config = c;
        if (!build_ok) return std::unexpected(std::string("no display"));
        // A set-up hook that was never registered counts as success.
        if (setup_hook && !setup_hook()) return 1;
        return exit_status.value_or(0);
    }

    std::vector<std::string> args() const override { return command_line; }
    std::expected<std::filesystem::path, std::string> data_dir() const override { return data_folder; }
    void store_running(std::shared_ptr<const Running> r) override {
        // Only the first Running stored is kept; later ones are ignored.
        if (!stored) stored = std::move(r);
    }
    std::shared_ptr<const Running> running() const override { return stored; }
    std::optional<shell::Icon> default_icon() const override { return icon; }
    std::expected<void, std::string> build_tray(shell::TrayConfig t) override {
        // A non-empty tray_error makes building fail with that text, and no tray is kept.
        if (!tray_error.empty()) return std::unexpected(tray_error);
        tray = std::move(t);
        return {};
    }
    shell::Window* window(std::string_view label) override {
        // Only the label "main" resolves, and only while has_window is true.
        return has_window && label == main.label() ? &main : nullptr;
    }
    // Nothing stops here; the status and time are recorded, and run returns that status later.
    void exit(int status) override {
        exit_status = status;
        exited_at = std::chrono::steady_clock::now();
    }

    // What the program registered and built.
    std::function<void(std::vector<std::string>, std::string)> second_instance;
    std::function<std::expected<void, std::string>()> setup_hook;
    std::function<void(shell::Window&, shell::WindowEvent&)> window_event;
    std::function<std::optional<shell::CommandAnswer>(std::string_view)> command;
    shell::Config config;
    std::optional<shell::TrayConfig> tray;
    std::shared_ptr<const Running> stored;
    std::optional<int> exit_status;
    std::chrono::steady_clock::time_point exited_at;

    // What the shell answers.
    bool build_ok = true;
    bool has_window = true;
    RecordingWindow main{"main"};
    std::vector<std::string> command_line{"velket"};
    // Defaults to the error "unset", so data_dir fails until a test sets a folder.
    std::expected<std::filesystem::path, std::string> data_folder = std::unexpected(std::string("unset"));
    std::optional<shell::Icon> icon;
    std::string tray_error;
};

}  // namespace velket::test
