#pragma once
// One desktop test: a tray host, a data folder of its own, the program.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "gui/desktop.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velket::gui {

using test::read_text;

class ProgramTest : public ::testing::Test {
protected:
    qorvex::test::TempDir home;
    std::filesystem::path data_home = home / "share";
    std::filesystem::path data = data_home / "org.drevmoor.velket";
    std::filesystem::path output = home / "output.txt";
    std::unique_ptr<Process> tray_host;
    std::unique_ptr<Process> program;
    Screen screen;

    void SetUp() override {
        std::filesystem::create_directories(data);
        settings(R"({"port": 0})");
        tray_host = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                     "--width", "64", "--height", "32", "--SetDockType", "false", "--transparent",
                                     "false", "--tint", "0x333333"},
            std::vector<std::string>{}, home / "trayer.txt");
        ASSERT_TRUE(wait_until([&] { return screen.toplevel("panel").has_value(); }, kHang)) << "no tray host";
    }

    void settings(std::string_view text) { test::write_text(data / "settings.json", text); }

    std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + data_home.string()}; }

    std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), VELKET_EXE);
        return std::make_unique<Process>(args, env(), output);
    }

    void start_program(std::vector<std::string> args = {}) { program = start(std::move(args)); }

    std::string log_text() const { return read_text(data / "velket.log"); }

    // The service's port from the log line, once it is there.
    std::optional<int> listening_port() const {
        std::smatch m;
        std::string log = log_text();
        static const std::regex line(R"(\d+ \[INFO\] listening on port (\d+)\n)");
        if (std::regex_search(log, m, line)) return std::stoi(m[1]);
        return std::nullopt;
    }

    std::optional<unsigned long> main_window() { return screen.toplevel("Drevmoor Velket"); }
    bool window_shown() {
        auto w = main_window();
        return w && screen.viewable(*w);
    }
    bool window_hidden() {
        auto w = main_window();
        return !w || !screen.viewable(*w);
    }

    void click_tray(int button) {
        auto icon = screen.tray_icon();
        ASSERT_TRUE(icon);
        Rect r = screen.geometry(*icon);
        run("xdotool mousemove " + std::to_string(r.x + r.width / 2) + " " + std::to_string(r.y + r.height / 2) +
            " click " + std::to_string(button));
    }

    // Whether the page has painted its dark ground in the window.
    bool page_painted(const std::string& name) {
        auto w = main_window();
        if (!w || !screen.viewable(*w)) return false;
        Rect r = screen.geometry(*w);
        return pixel(shot(name), r.x + 4, r.y + r.height - 4) == "#0A1219";
    }

    // Starts the program hidden and waits for its tray icon.
    void start_hidden_in_tray() {
        start_program({"--hidden"});
        ASSERT_TRUE(wait_until([&] { return screen.tray_icon().has_value(); }, kHang)) << read_text(output);
        ASSERT_TRUE(wait_until([&] { return window_hidden(); }, kHang));
    }

    // The picture the test reads is its own (suites of one build may run side
    // by side); a copy is left in the shots folder for a person to look at.
    std::filesystem::path shot(const std::string& name) {
        auto path = home / (name + ".png");
        screenshot(path);
        std::error_code ignored;
        std::filesystem::copy_file(path, shots_dir() / path.filename(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
        return path;
    }
};

}  // namespace velket::gui
