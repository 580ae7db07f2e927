// The tray icon: left click, right click and its menu.
#include "gui/fixture.hpp"

namespace velket::gui {
namespace {

using Tray = ProgramTest;

TEST_F(Tray, RightClickOpensTheMenuLeftClickShowsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start_hidden_in_tray());

    click_tray(3);
    ASSERT_TRUE(wait_until([&] { return screen.menu_open(); }, kHang));
    shot("tray-menu");
    EXPECT_TRUE(window_hidden());  // the right click only opens the menu
    run("xdotool key Escape");
    ASSERT_TRUE(wait_until([&] { return !screen.menu_open(); }, kHang));

    click_tray(1);
    EXPECT_TRUE(wait_until([&] { return window_shown(); }, kHang));
    EXPECT_FALSE(screen.menu_open());  // the left click opens no menu
}

TEST_F(Tray, MenuOpensTheWindowAndQuitsAfterItsWait) {
    ASSERT_NO_FATAL_FAILURE(start_hidden_in_tray());

    // The first item: "Open Drevmoor Velket".
    click_tray(3);
    ASSERT_TRUE(wait_until([&] { return screen.menu_open(); }, kHang));
    run("xdotool key Down Return");
    EXPECT_TRUE(wait_until([&] { return window_shown(); }, kHang));

    // "Let go of all keys" keeps the program running.
    click_tray(3);
    ASSERT_TRUE(wait_until([&] { return screen.menu_open(); }, kHang));
    run("xdotool key Down Down Return");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());

    // The last item: "Quit Drevmoor Velket".
    click_tray(3);
    ASSERT_TRUE(wait_until([&] { return screen.menu_open(); }, kHang));
    auto chosen = Clock::now();
    run("xdotool key Up Return");
    auto status = program->wait(kHang);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(program->ended_at() - chosen);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5000ms);
}

}  // namespace
}  // namespace velket::gui
