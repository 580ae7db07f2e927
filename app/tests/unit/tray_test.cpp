/*
 * Tests the tray and window handlers against a RecordingShell whose main window records every call
 * made on it. kShown is the sequence the handlers use to bring the window forward. UpShell gives
 * them a running service whose presser queue the test reads, so menu actions can be checked for
 * the ReleaseAll they queue. Quitting is observed through the shell's exit status, and the wait
 * before it through an optional callback.
 */
#include "main/tray.hpp"

#include <gtest/gtest.h>

#include "unit/running_fixture.hpp"

namespace velket {
namespace {

using namespace std::chrono_literals;
using E = shell::TrayIconEvent;
using Calls = std::vector<std::string>;
// The calls that bring the window back, in this order: restore it, show it, then give it focus.
const Calls kShown = {"unminimize", "show", "focus"};

// A tray event with the tray's id "velket"; button and state default to a left-button release,
// which is the one combination that shows the window.
E event(E::Kind kind, E::Button button = E::Button::Left, E::State state = E::State::Up) {
    E e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.id = "velket";
    return e;
}

TEST(BuildTray, MenuTextsOrderAndIcon) {
    test::RecordingShell shell;
    // A 2 by 1 icon needs 8 bytes, four RGBA bytes for each of the two pixels; the tray must carry
    // those bytes as they are.
    shell.icon = shell::Icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(build_tray(shell));
    ASSERT_TRUE(shell.tray);
    const auto& tray = *shell.tray;
    EXPECT_EQ(tray.id, "velket");
    EXPECT_EQ(tray.tooltip, "Drevmoor Velket");
    // The menu opens only on a right click, leaving a left click free to show the window.
    EXPECT_FALSE(tray.menu_on_left_click);
    ASSERT_EQ(tray.menu.size(), 4u);
    EXPECT_EQ(tray.menu[0].id, "open");
    EXPECT_EQ(tray.menu[0].text, "Open Drevmoor Velket");
    EXPECT_EQ(tray.menu[1].id, "release");
    EXPECT_EQ(tray.menu[1].text, "Let go of all keys");
    EXPECT_TRUE(tray.menu[2].separator);
    EXPECT_EQ(tray.menu[3].id, "quit");
    EXPECT_EQ(tray.menu[3].text, "Quit Drevmoor Velket");
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(tray.menu[i].separator);
    ASSERT_TRUE(tray.icon);
    EXPECT_EQ(tray.icon->rgba, shell.icon->rgba);

    // The handlers reach the program's own.
    tray.on_menu("open");
    tray.on_icon(event(E::Kind::Click));
    EXPECT_EQ(shell.main.calls, (Calls{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
}

TEST(BuildTray, NoDefaultIconAndShellErrors) {
    test::RecordingShell shell;
    // With no icon given to the shell, the tray has none, and a shell error is returned as
    // build_tray's error.
    ASSERT_TRUE(build_tray(shell));
    EXPECT_FALSE(shell.tray->icon);

    test::RecordingShell broken;
    broken.tray_error = "no tray";
    auto built = build_tray(broken);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "no tray");
}

TEST(OnTrayIcon, OnlyTheLeftButtonGoingUpShowsTheWindow) {
    struct Case {
        E ev;
        bool shows;
    };
    // Only a left-button click going up shows the window; a press, other buttons, a double click
    // and pointer movement do nothing.
    const std::vector<Case> cases = {
        {event(E::Kind::Click, E::Button::Left, E::State::Up), true},
        {event(E::Kind::Click, E::Button::Left, E::State::Down), false},
        {event(E::Kind::Click, E::Button::Right, E::State::Up), false},
        {event(E::Kind::Click, E::Button::Middle, E::State::Up), false},
        {event(E::Kind::DoubleClick, E::Button::Left, E::State::Up), false},
        {event(E::Kind::Enter), false},
        {event(E::Kind::Move), false},
        {event(E::Kind::Leave), false},
    };
    for (const auto& c : cases) {
        test::RecordingShell shell;
        on_tray_icon(shell, c.ev);
        EXPECT_EQ(shell.main.calls, c.shows ? kShown : Calls{})
            << static_cast<int>(c.ev.kind) << static_cast<int>(c.ev.button);
    }
}

TEST(OnTrayMenu, OpenShowsAndUnknownIdsDoNothing) {
    test::UpShell up;
    on_tray_menu(up.shell, "open");
    EXPECT_EQ(up.shell.main.calls, kShown);
    // Menu ids must match exactly: a different case, a trailing space or an empty id is ignored,
    // ends nothing and queues nothing for the presser.
    for (std::string_view id : {"Open", "QUIT", "quit ", "", "separator"}) on_tray_menu(up.shell, id);
    EXPECT_EQ(up.shell.main.calls, kShown);
    EXPECT_FALSE(up.shell.exit_status);
    EXPECT_TRUE(up.nothing_queued());
}

TEST(OnTrayMenu, ReleaseLetsGoOnlyWhileTheServiceRuns) {
    test::UpShell up;
    // Release queues a ReleaseAll for the presser and leaves the window alone.
    on_tray_menu(up.shell, "release");
    EXPECT_TRUE(up.release_all_queued());
    EXPECT_TRUE(up.shell.main.calls.empty());

    test::RecordingShell failed;
    // After a failed start there is no presser to tell, so release neither shows the window nor
    // exits.
    failed.store_running(test::failed_running("x"));
    on_tray_menu(failed, "release");  // nothing to let go of, nothing shown
    EXPECT_TRUE(failed.main.calls.empty());
    EXPECT_FALSE(failed.exit_status);
}

TEST(OnTrayMenu, QuitReleasesFirstThenWaitsThenEndsWithZero) {
    test::UpShell up;
    std::vector<std::string> order;
    // The wait callback runs after ReleaseAll is queued and before the exit is asked for; it is
    // given 300 ms, and the exit status 0 is set only after it returns.
    on_tray_menu(up.shell, "quit", [&](std::chrono::milliseconds wait) {
        order.push_back(up.release_all_queued() ? "released" : "not released");
        order.push_back(up.shell.exit_status ? "exited" : "waiting " + std::to_string(wait.count()));
    });
    EXPECT_EQ(order, (std::vector<std::string>{"released", "waiting 300"}));
    EXPECT_EQ(up.shell.exit_status, 0);
}

TEST(OnTrayMenu, QuitAfterAFailedStartStillWaitsOnThisThread) {
    test::RecordingShell shell;
    shell.store_running(test::failed_running("x"));
    auto before = std::chrono::steady_clock::now();
    // With no callback given, quit sleeps on the calling thread for at least 300 ms before
    // exiting, even when no service ever ran.
    on_tray_menu(shell, "quit");
    ASSERT_EQ(shell.exit_status, 0);
    EXPECT_GE(shell.exited_at - before, 300ms);
}

TEST(OnWindowEvent, CloseHidesInsteadAndOthersAreIgnored) {
    test::RecordingWindow window("main");
    shell::WindowEvent close{.kind = shell::WindowEvent::Kind::CloseRequested};
    // A close request is prevented and the window hidden instead; any other event is neither
    // prevented nor acted on.
    on_window_event(window, close);
    EXPECT_TRUE(close.close_prevented);
    EXPECT_EQ(window.calls, Calls{"hide"});

    shell::WindowEvent other{.kind = shell::WindowEvent::Kind::Other};
    on_window_event(window, other);
    EXPECT_FALSE(other.close_prevented);
    EXPECT_EQ(window.calls, Calls{"hide"});
}

TEST(OnSecondInstance, ShowsTheWindowEvenWhenAskedToStartHidden) {
    test::RecordingShell shell;
    // A second launch always brings the window forward, ignoring --hidden.
    on_second_instance(shell, {"velket", "--hidden"}, "/tmp");
    EXPECT_EQ(shell.main.calls, kShown);
}

TEST(ShowMainWindow, WithoutTheWindowNothingHappens) {
    test::RecordingShell shell;
    shell.has_window = false;
    // Without a main window, main_window gives null and showing does nothing.
    show_main_window(shell);
    EXPECT_EQ(main_window(shell), nullptr);
    EXPECT_TRUE(shell.main.calls.empty());
}

TEST(StartedHidden, ExactWholeArgumentAnywhere) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    // Only an exact, case-sensitive, whole argument counts, at any position including the
    // program's own path; extra characters before or after it, a single dash, a value attached
    // with "=" or an empty argument list give false.
    const std::vector<Case> cases = {
        {{"velket"}, false},
        {{"velket", "--hidden"}, true},
        {{"velket", "--other", "x", "--hidden"}, true},
        {{"--hidden"}, true},  // the program's own path counts too
        {{"velket", "--Hidden"}, false},
        {{"velket", "--HIDDEN"}, false},
        {{"velket", "--hidden "}, false},
        {{"velket", "-hidden"}, false},
        {{"velket", "--hidden=1"}, false},
        {{"velket", "\xff--hidden"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(started_hidden(c.args), c.hidden) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace velket
