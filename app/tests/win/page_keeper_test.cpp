// How the web view is kept standing: the decisions of PageKeeper on a clock
// of the test's own, with a stand-in for the web view that writes down what
// it is asked; and the note that takes the page's place. Run under Wine.
#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win32/page_recovery.hpp"

namespace velket::shell::win32 {
namespace {

using namespace std::chrono_literals;
using Clock = PageKeeper::Clock;

constexpr auto kBrowser = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
constexpr auto kRenderer = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
constexpr auto kUnresponsive = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;

// The web view as the keeper sees it: each request becomes a line with the
// second it came at ("3s make 2"); the wake-up is a timer of the test's clock.
class KeeperTest : public ::testing::Test, public PageKeeperActions {
protected:
    void close() override { note("close"); }
    void make(unsigned generation) override {
        note("make " + std::to_string(generation));
        if (!answer_makes_) return;
        if (*answer_makes_) {
            keeper_->made(generation, {}, now_);
        } else {
            keeper_->made(generation, std::unexpected(std::string("refused")), now_);
        }
    }
    void reload() override { note("reload"); }
    void wake_in(std::chrono::milliseconds delay) override { wake_at_ = now_ + delay; }
    void startup_over(std::expected<void, std::string> outcome) override {
        note(outcome ? std::string("start-up ok") : "start-up failed: " + outcome.error());
    }
    void came_back() override { note("came back"); }
    void gave_up(int tries) override { note("gave up after " + std::to_string(tries)); }

    void note(const std::string& what) {
        const auto second = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - t0_).count();
        log_.push_back(second % 1000 == 0 ? std::to_string(second / 1000) + "s " + what
                                          : std::to_string(second) + "ms " + what);
    }

    // Lets time pass to `at` (from the start), with every wake-up due.
    void run_to(std::chrono::milliseconds at) {
        const Clock::time_point until = t0_ + at;
        for (int step = 0; step < 1000 && wake_at_ && *wake_at_ <= until; ++step) {
            now_ = std::max(now_, *wake_at_);
            wake_at_.reset();
            keeper_->tick(now_);
        }
        now_ = std::max(now_, until);
    }

    // A fresh keeper whose first view stands at 0 s; later views stand as
    // soon as they are asked for.
    void started() {
        now_ = t0_;
        wake_at_.reset();
        answer_makes_.reset();
        keeper_.emplace(*this);
        keeper_->start();
        keeper_->made(1, {}, now_);
        log_.clear();
        answer_makes_ = true;
    }

    std::vector<std::string> take_log() { return std::exchange(log_, {}); }

    const Clock::time_point t0_ = Clock::time_point() + 1000h;
    Clock::time_point now_ = t0_;
    std::optional<Clock::time_point> wake_at_;
    std::optional<bool> answer_makes_;  // a view asked for answers at once: made, or refused
    std::vector<std::string> log_;
    std::optional<PageKeeper> keeper_{std::in_place, *this};
};

using Log = std::vector<std::string>;

TEST_F(KeeperTest, TheStartUpIsAnsweredOnceByTheFirstView) {
    keeper_->start();
    EXPECT_TRUE(keeper_->current(1));
    keeper_->made(1, {}, now_);
    keeper_->made(1, {}, now_);
    EXPECT_EQ(take_log(), (Log{"0s make 1", "0s start-up ok"}));
    EXPECT_TRUE(keeper_->up());
}

TEST_F(KeeperTest, AFirstViewThatCannotBeMadeEndsTheStartUpWithoutTries) {
    keeper_->start();
    keeper_->made(1, std::unexpected(std::string("the web view could not be made")), now_);
    run_to(10min);
    EXPECT_EQ(take_log(), (Log{"0s make 1", "0s start-up failed: the web view could not be made"}));
    EXPECT_FALSE(keeper_->current(1));
}

TEST_F(KeeperTest, ALostBrowserIsMadeAgainOnlyOnceItsFolderIsFree) {
    // The browser process's end may come before or after its failure, or
    // never (an older runtime): then the view is made after a bound.
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> exit_at;  // since the failure at 10 s
        bool exit_first;
        Log log;
    } cases[] = {
        {"exit after the failure", 3s, false, {"10s close", "13s make 2", "13s came back"}},
        {"exit at once", 0ms, false, {"10s close", "11s make 2", "11s came back"}},
        {"exit before the failure", 0ms, true, {"10s close", "11s make 2", "11s came back"}},
        {"no exit", std::nullopt, false, {"10s close", "15s make 2", "15s came back"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started();
        run_to(10s);
        if (c.exit_first) keeper_->browser_exited(1, now_);
        EXPECT_EQ(keeper_->process_failed(1, kBrowser, now_),
                  c.exit_first ? PageRecovery::None : PageRecovery::Recreate);
        EXPECT_FALSE(keeper_->current(1));
        if (c.exit_at && !c.exit_first) {
            run_to(10s + *c.exit_at);
            keeper_->browser_exited(1, now_);
        }
        run_to(30s);
        EXPECT_TRUE(keeper_->up());
        EXPECT_EQ(take_log(), c.log);
    }
}

TEST_F(KeeperTest, ACrashWhileStartingKeepsTheStartUpForTheViewMadeAgain) {
    keeper_->start();
    // The browser ends before the first view has stood; its late answers
    // (and events) count for nothing.
    EXPECT_EQ(keeper_->process_failed(1, kBrowser, now_), PageRecovery::Recreate);
    keeper_->browser_exited(1, now_);
    keeper_->made(1, {}, now_);
    answer_makes_ = true;
    run_to(5s);
    keeper_->made(1, std::unexpected(std::string("late")), now_);
    EXPECT_EQ(keeper_->process_failed(1, kBrowser, now_), PageRecovery::None);
    keeper_->browser_exited(1, now_);
    EXPECT_TRUE(keeper_->current(2));
    EXPECT_TRUE(keeper_->up());
    EXPECT_EQ(take_log(), (Log{"0s make 1", "0s close", "1s make 2", "1s start-up ok"}));
}

TEST_F(KeeperTest, TriesWithGrowingPausesThenGivesUpAndSaysSo) {
    started();
    answer_makes_ = false;
    keeper_->process_failed(1, kBrowser, now_);
    keeper_->browser_exited(1, now_);
    run_to(1h);
    // A refused view sends no word of its browser's end: each make waits for
    // the longer of its pause and the bound on that word.
    EXPECT_EQ(take_log(), (Log{"0s close", "1s make 2", "1s close", "6s make 3", "6s close", "11s make 4", "11s close",
                               "19s make 5", "19s close", "35s make 6", "35s close", "35s gave up after 5"}));
    EXPECT_TRUE(keeper_->gave_up());
    EXPECT_FALSE(keeper_->current(6));
    EXPECT_EQ(keeper_->process_failed(6, kBrowser, now_), PageRecovery::None);
}

TEST_F(KeeperTest, AViewMadeAgainThatNeverAnswersCountsAsFailed) {
    started();
    answer_makes_.reset();
    keeper_->process_failed(1, kBrowser, now_);
    keeper_->browser_exited(1, now_);
    run_to(1s);
    EXPECT_TRUE(keeper_->current(2));
    run_to(1s + kMakeTimeout - 1ms);
    EXPECT_TRUE(keeper_->current(2));
    run_to(1s + kMakeTimeout + kBrowserExitWait);
    EXPECT_EQ(take_log(), (Log{"0s close", "1s make 2", "61s close", "66s make 3"}));
}

TEST_F(KeeperTest, GivingUpWhileStartingStillLetsTheProgramRun) {
    keeper_->start();
    answer_makes_ = false;
    keeper_->browser_exited(1, now_);
    run_to(1h);
    const Log log = take_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "35s gave up after 5");
    EXPECT_EQ(log.back(), "35s start-up ok");
}

TEST_F(KeeperTest, FailuresMinutesApartStartAfresh) {
    // Crashes with the view standing in between: a later one waits the first
    // pause again only after the view stood a while.
    started();
    for (auto at : {0min, 1min, 2min, 8min}) {
        run_to(at);
        keeper_->process_failed(keeper_->generation(), kBrowser, now_);
        keeper_->browser_exited(keeper_->generation(), now_);
        run_to(at + 30s);
    }
    EXPECT_EQ(take_log(),
              (Log{"0s close", "1s make 2", "1s came back", "60s close", "62s make 3", "62s came back", "120s close",
                   "124s make 4", "124s came back", "480s close", "481s make 5", "481s came back"}));
}

TEST_F(KeeperTest, ACrashedRendererIsReloadedWithinTheSameBudget) {
    keeper_->start();
    // Before the first view stands there is no page to reload.
    EXPECT_EQ(keeper_->process_failed(1, kRenderer, now_), PageRecovery::None);
    keeper_->made(1, {}, now_);
    take_log();
    for (int crash = 0; crash < 5; ++crash) {
        EXPECT_EQ(keeper_->process_failed(1, kRenderer, now_), PageRecovery::Reload);
        run_to(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - t0_) + 20s);
    }
    EXPECT_EQ(keeper_->process_failed(1, kRenderer, now_), PageRecovery::None);
    run_to(10min);
    EXPECT_EQ(take_log(), (Log{"1s reload", "22s reload", "44s reload", "68s reload", "96s reload", "100s close",
                               "100s gave up after 5"}));
}

TEST_F(KeeperTest, ARendererThatStaysUnresponsiveIsReloadedOnce) {
    started();
    // Reports every 5 s from 0 s to 60 s; quiet; again from 100 s.
    for (int at = 0; at <= 60; at += 5) {
        run_to(std::chrono::seconds(at));
        const auto decided = keeper_->process_failed(1, kUnresponsive, now_);
        EXPECT_EQ(decided, at == 30 ? PageRecovery::Reload : PageRecovery::None) << at;
    }
    for (int at = 100; at <= 135; at += 5) {
        run_to(std::chrono::seconds(at));
        keeper_->process_failed(1, kUnresponsive, now_);
    }
    // The other kinds look after themselves.
    for (auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
                      COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
                      COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED}) {
        EXPECT_EQ(keeper_->process_failed(1, kind, now_), PageRecovery::None);
    }
    run_to(10min);
    EXPECT_EQ(take_log(), (Log{"30s reload", "130s reload"}));
    EXPECT_TRUE(keeper_->up());
}

TEST(BackgroundVariable, IsTheColourAsAlphaRedGreenBlue) {
    EXPECT_EQ(background_variable_value(kPageGround), L"FF0A1219");
    EXPECT_EQ(background_variable_value({.A = 0, .R = 1, .G = 0xab, .B = 0x10}), L"0001AB10");
}

// Runs this thread's messages for `span`, or until `done`.
void pump_for(std::chrono::milliseconds span, const std::function<bool()>& done = {}) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !(done && done())) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

TEST(WindowAlarm, RingsOnceAtTheLastTimeSetAndNotAfterItIsGone) {
    HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    int rings = 0;
    std::chrono::steady_clock::time_point rung{};
    {
        WindowAlarm alarm(window, [&] {
            ++rings;
            rung = std::chrono::steady_clock::now();
        });
        const auto set_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(alarm.set(10min));
        ASSERT_TRUE(alarm.set(200ms));  // replaces the ten minutes
        pump_for(10s, [&] { return rings > 0; });
        EXPECT_EQ(rings, 1);
        EXPECT_GE(rung - set_at, 150ms);
        pump_for(500ms);
        EXPECT_EQ(rings, 1);

        // A ring may set the next one.
        ASSERT_TRUE(alarm.set(0ms));
        pump_for(10s, [&] { return rings > 1; });
        EXPECT_EQ(rings, 2);

        ASSERT_TRUE(alarm.set(0ms));
    }
    pump_for(500ms);
    EXPECT_EQ(rings, 2);
    DestroyWindow(window);
}

TEST(PageNote, TakesTheWindowsClientAreaWithItsText) {
    HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 440, 720, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    HWND note = show_page_note(window);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(GetDlgItem(window, kPageNoteId), note);
    EXPECT_NE(GetWindowLongW(note, GWL_STYLE) & WS_VISIBLE, 0);
    wchar_t text[512];
    GetWindowTextW(note, text, 512);
    EXPECT_STREQ(text, kPageNoteText);

    const auto placed = [&] {
        RECT client{};
        GetClientRect(window, &client);
        RECT area{};
        GetWindowRect(note, &area);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&area), 2);
        return area.left == kPageNoteMargin && area.top == kPageNoteMargin &&
               area.right == client.right - kPageNoteMargin && area.bottom == client.bottom - kPageNoteMargin;
    };
    EXPECT_TRUE(placed());
    SetWindowPos(window, nullptr, 0, 0, 600, 500, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(window, &client);
    fit_page_note(note, client);
    EXPECT_TRUE(placed());
    DestroyWindow(window);
}

}  // namespace
}  // namespace velket::shell::win32
