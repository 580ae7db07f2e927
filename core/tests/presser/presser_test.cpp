#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "platform/recording_platform.hpp"
#include "presser/presser.hpp"
#include "support/thread_names.hpp"

namespace qorvex::presser {
namespace {

using namespace std::chrono_literals;
using keys::InputKey;
using platform::RecordingPlatform;
using Lines = std::vector<std::string>;

const InputKey kLctrl = InputKey::key(0x1D);
const InputKey kLalt = InputKey::key(0x38);
const InputKey kLshift = InputKey::key(0x2A);
const InputKey kF5 = InputKey::key(0x3F);
const InputKey kF6 = InputKey::key(0x40);
const InputKey kWheelUp = InputKey::wheel(120);
const InputKey kWheelDown = InputKey::wheel(-120);

std::string name(const InputKey& key) {
    if (key == kLctrl) return "lctrl";
    if (key == kLalt) return "lalt";
    if (key == kLshift) return "lshift";
    if (key == kF5) return "f5";
    if (key == kF6) return "f6";
    if (key == kWheelUp) return "wheel+";
    if (key == kWheelDown) return "wheel-";
    return keys::debug_text(key);
}

// Runs the presser loop on this thread under a fake clock. Commands sent
// before run() are waiting when the loop starts at t0; everything later is
// scheduled at a fake instant with at().
struct PresserRun {
    FakeClock clock;
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>(clock);
    std::shared_ptr<HeldCount> held = std::make_shared<HeldCount>();
    Presser presser;
    Receiver<PresserCommand> rx;
    Instant t0 = clock.now();
    log::Capture capture;

    PresserRun() {
        auto [tx, r] = make_channel<PresserCommand>(clock);
        presser = Presser{std::move(tx), held};
        rx = std::move(r);
        platform->set_focused(true);
    }

    void at(Duration offset, std::function<void()> action) { clock.at(t0 + offset, std::move(action)); }
    void send_at(Duration offset, PresserCommand command) {
        at(offset, [this, command] { presser.tx.send(command); });
    }

    // Closes the channel at close_at and runs the loop until it ends.
    void run(Duration close_at) {
        at(close_at, [this] { presser.tx.reset(); });
        presser_loop(std::move(rx), platform, held, presser.backlog, clock);
    }

    // "offset-in-ms key down|up" for every event sent to the game.
    Lines events() const {
        Lines out;
        for (const auto& e : platform->sent()) {
            out.push_back(std::to_string((e.at - t0) / 1ms) + " " + name(e.key) + (e.down ? " down" : " up"));
        }
        return out;
    }

    Lines log_lines() const { return capture.lines("qorvex_core::presser"); }
};

PresserCommand::Hold hold(std::uint64_t conn, std::string action, std::vector<InputKey> keys) {
    return {std::move(action), std::move(keys), conn};
}

TEST(Presser, PressSpacesTheChordAndItsTaps) {
    PresserRun r;
    queue_press(r.presser, 1, {kLctrl, kF5}, 2);
    r.run(1s);
    EXPECT_EQ(r.events(), (Lines{"0 lctrl down", "20 f5 down", "70 f5 up", "90 lctrl up", "140 lctrl down",
                                 "160 f5 down", "210 f5 up", "230 lctrl up"}));
    EXPECT_TRUE(r.log_lines().empty());
}

TEST(Presser, QueuePressBringsTapsIntoOneToThree) {
    struct Case {
        std::uint8_t asked;
        std::uint8_t sent;
    };
    for (auto c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 3}, Case{255, 3}}) {
        auto [tx, rx] = make_channel<PresserCommand>();
        queue_press(Presser{std::move(tx), std::make_shared<HeldCount>()}, 1, {kF5}, c.asked);
        auto command = rx.try_receive();
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(std::get<PresserCommand::Press>(command->value).taps, c.sent) << int(c.asked);
    }
}

TEST(Presser, EmptyPressStillTakesItsTime) {
    PresserRun r;
    queue_press(r.presser, 1, {}, 3);  // 3 x 50 ms down-to-up plus 2 x 50 ms between taps
    queue_press(r.presser, 1, {kF5}, 1);
    r.run(1s);
    EXPECT_EQ(r.events(), (Lines{"250 f5 down", "300 f5 up"}));
}

TEST(Presser, PressSharingAHeldKeyLeavesItDown) {
    PresserRun r;
    r.presser.tx.send(hold(1, "v_boost", {kLalt}));
    queue_press(r.presser, 1, {kLalt, kF5}, 1);
    r.run(500ms);
    // lalt went down for the hold only, stayed down through the press, and
    // came up when the channel closed, without a log line.
    EXPECT_EQ(r.events(), (Lines{"0 lalt down", "20 f5 down", "70 f5 up", "500 lalt up"}));
    EXPECT_TRUE(r.log_lines().empty());
}

TEST(Presser, HoldsSharingAKeyLetItGoWithTheLast) {
    PresserRun r;
    r.presser.tx.send(hold(1, "a", {kLctrl, kF5}));
    r.presser.tx.send(hold(1, "b", {kLctrl, kF6}));
    r.send_at(200ms, PresserCommand::Release{"a", 1});
    r.send_at(400ms, PresserCommand::Release{"b", 1});
    r.run(1s);
    // The 20 ms pause before the second hold's f6 is kept though lctrl is
    // already down.
    EXPECT_EQ(r.events(),
              (Lines{"0 lctrl down", "20 f5 down", "40 f6 down", "200 f5 up", "400 f6 up", "420 lctrl up"}));
}

TEST(Presser, SameActionOfTwoConnectionsMakesTwoHolds) {
    PresserRun r;
    std::vector<std::size_t> published;
    r.presser.tx.send(hold(1, "v_boost", {kLshift}));
    r.presser.tx.send(hold(2, "v_boost", {kLshift}));
    r.at(50ms, [&] { published.push_back(active_holds(r.presser)); });
    r.send_at(100ms, PresserCommand::ReleaseConnection{1});
    r.at(150ms, [&] { published.push_back(active_holds(r.presser)); });
    r.send_at(300ms, PresserCommand::ReleaseConnection{2});
    r.at(350ms, [&] { published.push_back(active_holds(r.presser)); });
    r.run(1s);
    EXPECT_EQ(r.events(), (Lines{"0 lshift down", "300 lshift up"}));
    EXPECT_EQ(published, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(Presser, ReleaseConnectionAndReleaseAllPauseOnlyWithinAHold) {
    PresserRun r;
    r.presser.tx.send(hold(1, "a", {kLctrl, kF5}));
    r.presser.tx.send(hold(2, "b", {kLalt, kF6}));
    r.presser.tx.send(hold(2, "c", {kLshift}));
    r.send_at(100ms, PresserCommand::Release{"a", 2});  // no such hold
    r.send_at(200ms, PresserCommand::ReleaseConnection{2});
    r.send_at(400ms, PresserCommand::ReleaseAll{});
    r.run(1s);
    EXPECT_EQ(r.events(), (Lines{"0 lctrl down", "20 f5 down", "20 lalt down", "40 f6 down", "40 lshift down",
                                 "200 f6 up", "220 lalt up", "220 lshift up", "400 f5 up", "420 lctrl up"}));
    EXPECT_TRUE(r.log_lines().empty());
}

TEST(Presser, WheelStepsGoDownOnlyAndKeepTheirPauses) {
    PresserRun r;
    queue_press(r.presser, 1, {kLctrl, kWheelUp}, 2);
    r.send_at(1s, hold(1, "scroll", {kWheelDown, kLalt}));
    r.send_at(1500ms, PresserCommand::Release{"scroll", 1});
    r.run(2s);
    EXPECT_EQ(r.events(), (Lines{"0 lctrl down", "20 wheel+ down", "90 lctrl up", "140 lctrl down", "160 wheel+ down",
                                 "230 lctrl up", "1000 wheel- down", "1020 lalt down", "1500 lalt up"}));
}

TEST(Presser, HoldEndsTenSecondsAfterItsLastHoldCommand) {
    PresserRun r;
    r.presser.tx.send(hold(1, "v_boost", {kLalt}));
    r.presser.tx.send(hold(2, "v_strafe", {kLshift}));
    // Repeated: extends conn 1's hold; its different keys are ignored.
    r.send_at(4s, hold(1, "v_boost", {kF6}));
    r.run(20s);
    EXPECT_EQ(r.events(), (Lines{"0 lalt down", "0 lshift down", "10000 lshift up", "14000 lalt up"}));
    EXPECT_EQ(r.log_lines(), (Lines{"released v_strafe (10 s cap)", "released v_boost (10 s cap)"}));
}

TEST(Presser, FocusLossLetsGoOfEveryHoldAtTheNextWakeUp) {
    PresserRun r;
    std::vector<std::size_t> published;
    r.presser.tx.send(hold(1, "a", {kLalt, kF5}));
    r.presser.tx.send(hold(2, "b", {kLshift}));
    r.at(250ms, [&] {
        published.push_back(active_holds(r.presser));
        r.platform->set_focused(false);
    });
    r.at(350ms, [&] { published.push_back(active_holds(r.presser)); });
    r.run(1s);
    // One focus check before each Hold is carried out and one before each of
    // its keys goes down, and one at each wake-up with holds: after each Hold
    // (at 20 ms and 20 ms), then at 120, 220 and 320 ms, where the loss is
    // seen.
    EXPECT_EQ(r.events(),
              (Lines{"0 lalt down", "20 f5 down", "20 lshift down", "320 f5 up", "340 lalt up", "340 lshift up"}));
    EXPECT_EQ(r.log_lines(), (Lines{"released a (game lost focus)", "released b (game lost focus)"}));
    EXPECT_EQ(r.platform->focus_checks(), 10u);
    EXPECT_EQ(published, (std::vector<std::size_t>{2, 0}));
}

// Whatever is in front gets a key that goes down, so the focus is asked
// before each one: a chord cut short lets go of what it put down, in reverse
// order, and the rest of its command (later taps included) is dropped.
TEST(Presser, FocusLostMidChordLetsGoOfWhatWentDownAndDropsTheRest) {
    struct Case {
        Duration lost_at;
        Lines events;
    };
    const Case cases[] = {
        {15ms, {"0 lctrl down", "20 lctrl up"}},
        {35ms, {"0 lctrl down", "20 lalt down", "40 lalt up", "60 lctrl up"}},
        // Between the taps: the first tap was whole, the second never starts.
        {150ms, {"0 lctrl down", "20 lalt down", "40 f5 down", "90 f5 up", "110 lalt up", "130 lctrl up"}},
        {195ms,
         {"0 lctrl down", "20 lalt down", "40 f5 down", "90 f5 up", "110 lalt up", "130 lctrl up", "180 lctrl down",
          "200 lctrl up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lost_at / 1ms);
        PresserRun r;
        queue_press(r.presser, 1, {kLctrl, kLalt, kF5}, 2);
        queue_press(r.presser, 1, {kF6}, 1);
        r.at(c.lost_at, [&] { r.platform->set_focused(false); });
        r.run(1s);
        EXPECT_EQ(r.events(), c.events);
        // The press queued behind the cut one is dropped as usual.
        EXPECT_EQ(r.log_lines(), Lines{"dropped queued presses (game lost focus)"});
        EXPECT_EQ(r.presser.backlog->waiting(), 0ms);
    }
}

// A hold cut short is not kept, and a key that another hold keeps down stays
// down until that hold is let go.
TEST(Presser, FocusLostMidHoldKeepsNoHoldAndLeavesOtherHoldsKeysToThem) {
    PresserRun r;
    std::vector<std::size_t> published;
    r.presser.tx.send(hold(1, "v_boost", {kLalt}));
    r.send_at(100ms, hold(1, "v_strafe", {kLctrl, kLalt, kF5}));
    r.at(130ms, [&] { r.platform->set_focused(false); });
    r.at(200ms, [&] { published.push_back(active_holds(r.presser)); });
    r.run(1s);
    // lalt goes out for neither the second hold's down pass nor its cut.
    EXPECT_EQ(r.events(), (Lines{"0 lalt down", "100 lctrl down", "160 lctrl up", "160 lalt up"}));
    EXPECT_EQ(r.log_lines(), Lines{"released v_boost (game lost focus)"});
    EXPECT_EQ(published, std::vector<std::size_t>{0});
}

// A game that reads the keyboard once a frame takes a key that comes up and
// goes down again at once for one press: the next command waits until 50 ms
// after the last key-up, but only when it comes that soon.
TEST(Presser, TheNextCommandsFirstKeyDownWaitsForTheGapAfterTheLastKeyUp) {
    PresserRun r;
    queue_press(r.presser, 1, {kF5}, 1);
    queue_press(r.presser, 1, {kF5}, 1);
    queue_press(r.presser, 1, {}, 1);  // sends nothing, so it waits for nothing
    r.send_at(300ms, PresserCommand::Press{{kF5}, 1, 1});
    r.send_at(360ms, hold(1, "a", {kF6}));
    r.send_at(500ms, PresserCommand::Release{"a", 1});
    r.send_at(520ms, hold(1, "b", {kLctrl, kF6}));
    r.send_at(600ms, PresserCommand::Release{"b", 1});
    r.send_at(640ms, hold(1, "c", {kLalt}));  // after an expiry's key-up too
    r.at(700ms, [&] { r.platform->set_focused(false); });
    r.at(790ms, [&] {
        r.platform->set_focused(true);
        queue_press(r.presser, 1, {kLalt, kF5}, 1);
    });
    r.run(2s);
    EXPECT_EQ(r.events(),
              (Lines{"0 f5 down", "50 f5 up", "100 f5 down", "150 f5 up", "300 f5 down", "350 f5 up", "400 f6 down",
                     "500 f6 up", "550 lctrl down", "570 f6 down", "600 f6 up", "620 lctrl up", "670 lalt down",
                     "770 lalt up", "820 lalt down", "840 f5 down", "890 f5 up", "910 lalt up"}));
}

TEST(Presser, QueueHoldRefusesAboveSevenPublishedHolds) {
    auto [tx, rx] = make_channel<PresserCommand>();
    Presser presser{std::move(tx), std::make_shared<HeldCount>()};
    presser.held->count = 7;
    EXPECT_EQ(queue_hold(presser, 1, "a", {kF5}), Queued::Yes);
    presser.held->count = 8;
    EXPECT_EQ(queue_hold(presser, 1, "b", {kF6}), Queued::Capped);
    auto sent = rx.try_receive();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(std::get<PresserCommand::Hold>(sent->value).action, "a");
    EXPECT_TRUE(presser.backlog->take(1, hold_time({kF5})));
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::TimedOut));

    // Once the thread is gone a hold is still answered as accepted, and the
    // dropped commands are not left waiting in the count.
    { auto gone = std::move(rx); }
    presser.held->count = 0;
    EXPECT_EQ(queue_hold(presser, 1, "c", {kLctrl, kF5}), Queued::Yes);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(queue_press(presser, 1, {kF5}, 3), Queued::Yes) << i;
    EXPECT_EQ(presser.backlog->waiting(), 0ms);
    queue_release_all(presser);
    queue_release_connection(presser, 1);
}

TEST(Presser, BurstOfHoldsIsCountedOnlyOnceCarriedOut) {
    PresserRun r;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(queue_hold(r.presser, 1, "a" + std::to_string(i), {InputKey::key(0x10 + i)}), Queued::Yes);
    }
    EXPECT_EQ(active_holds(r.presser), 0u);
    r.run(500ms);
    // Closing lets go of all ten but publishes nothing more.
    EXPECT_EQ(active_holds(r.presser), 10u);
    EXPECT_EQ(r.platform->sent().size(), 20u);
    EXPECT_EQ(queue_hold(r.presser, 1, "b", {kF5}), Queued::Capped);
}

TEST(Presser, CommandsWaitForTheOneUnderWay) {
    PresserRun r;
    queue_press(r.presser, 1, {kF5}, 3);   // busy until 250 ms
    r.send_at(10ms, hold(1, "a", {kF6}));  // waits in the channel, then for the gap
    r.send_at(20ms, PresserCommand::Release{"a", 1});
    r.run(1s);
    EXPECT_EQ(r.events(), (Lines{"0 f5 down", "50 f5 up", "100 f5 down", "150 f5 up", "200 f5 down", "250 f5 up",
                                 "300 f6 down", "300 f6 up"}));
}

TEST(Presser, PressAndHoldTimesAreWhatTheThreadTakes) {
    const std::vector<InputKey> seven{kLctrl, kLalt, kLshift, kF5, kF6, InputKey::key(0x1E), InputKey::key(0x30)};
    struct Case {
        std::vector<InputKey> keys;
        std::uint8_t taps;
        Duration expected;
    };
    const Case cases[] = {
        {{}, 1, 50ms},     {{}, 3, 250ms},     {{kF5}, 1, 100ms}, {{kLctrl, kF5}, 2, 280ms},
        {seven, 1, 340ms}, {seven, 3, 1020ms}, {{kF5}, 0, 0ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(press_time(c.keys, c.taps), c.expected) << c.keys.size() << "x" << int(c.taps);
        // What the thread really takes, counting the gap that the next
        // command waits for after it: the next command starts then.
        PresserRun r;
        r.presser.tx.send(PresserCommand::Press{c.keys, c.taps, 1});
        r.presser.tx.send(PresserCommand::Press{{kLshift}, 1, 1});
        r.run(5s);
        const auto events = r.events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], std::to_string(c.expected / 1ms) + " lshift down") << c.keys.size();
    }
    EXPECT_EQ(hold_time({}), 0ms);
    EXPECT_EQ(hold_time({kLalt}), 50ms);
    EXPECT_EQ(hold_time(seven), 170ms);
}

TEST(Presser, FocusLostInABacklogStopsTheKeysAfterTheCommandUnderWay) {
    PresserRun r;
    for (int i = 0; i < 4; ++i) queue_press(r.presser, 1, {kLctrl, kF5}, 1);  // 90 ms each
    queue_hold(r.presser, 2, "v_boost", {kLalt});
    r.at(30ms, [&] { r.platform->set_focused(false); });
    // Back in front: what is queued from now on is pressed again.
    r.at(1s, [&] {
        r.platform->set_focused(true);
        queue_press(r.presser, 1, {kF6}, 1);
    });
    // A second loss drops a second run, with a line of its own; so does a
    // third after the thread was idle in between.
    r.at(2s, [&] {
        r.platform->set_focused(false);
        queue_press(r.presser, 1, {kF5}, 1);
        queue_hold(r.presser, 1, "v_strafe", {kLshift});
    });
    r.at(4s, [&] { queue_press(r.presser, 1, {kF5}, 1); });
    r.run(5s);
    EXPECT_EQ(r.events(),
              (Lines{"0 lctrl down", "20 f5 down", "70 f5 up", "90 lctrl up", "1000 f6 down", "1050 f6 up"}));
    EXPECT_EQ(r.log_lines(), Lines(3, "dropped queued presses (game lost focus)"));
    EXPECT_EQ(r.presser.backlog->waiting(), 0ms);
    EXPECT_EQ(active_holds(r.presser), 0u);
}

TEST(Presser, AGoneTabletsQueuedPressesAndHoldsNeverRun) {
    PresserRun r;
    queue_press(r.presser, 1, {kF5}, 1);
    queue_press(r.presser, 2, {kF6}, 1);
    queue_hold(r.presser, 1, "v_boost", {kLalt});
    queue_press(r.presser, 1, {kLctrl, kF5}, 2);
    queue_release_connection(r.presser, 1);
    queue_press(r.presser, 2, {kLshift}, 1);
    // A tablet that goes while its first press is under way: that press ends
    // whole, the rest of its presses are dropped.
    r.at(500ms, [&] {
        for (int i = 0; i < 3; ++i) queue_press(r.presser, 3, {kLctrl, kF5}, 1);
    });
    r.at(530ms, [&] { queue_release_connection(r.presser, 3); });
    r.run(2s);
    EXPECT_EQ(r.events(), (Lines{"0 f6 down", "50 f6 up", "100 lshift down", "150 lshift up", "500 lctrl down",
                                 "520 f5 down", "570 f5 up", "590 lctrl up"}));
    EXPECT_TRUE(r.log_lines().empty());
    EXPECT_EQ(r.presser.backlog->waiting(), 0ms);
    EXPECT_EQ(active_holds(r.presser), 0u);
}

TEST(Presser, ReleaseAllOvertakesTheBacklogWithinOneChord) {
    PresserRun r;
    ASSERT_EQ(queue_hold(r.presser, 1, "v_boost", {kLalt}), Queued::Yes);
    r.at(100ms, [&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(queue_press(r.presser, 2, {kLctrl, kF5}, 2), Queued::Yes);  // 280 ms each
    });
    // "Let go of all keys" while the first press is under way.
    r.at(150ms, [&] { queue_release_all(r.presser); });
    // Presses sent after the release are carried out as usual.
    r.at(400ms, [&] { queue_press(r.presser, 2, {kF6}, 1); });
    r.run(2s);
    EXPECT_EQ(r.events(),
              (Lines{"0 lalt down", "100 lctrl down", "120 f5 down", "170 f5 up", "190 lctrl up", "240 lctrl down",
                     "260 f5 down", "310 f5 up", "330 lctrl up", "330 lalt up", "400 f6 down", "450 f6 up"}));
    EXPECT_TRUE(r.log_lines().empty());
    EXPECT_EQ(r.presser.backlog->waiting(), 0ms);
}

TEST(Presser, WaitingWorkIsBoundedToAboutOneSecond) {
    PresserRun r;
    // Each with the 50 ms gap after the command before it.
    const std::vector<InputKey> chord{kLctrl, kF5};                      // 280 ms with 2 taps
    const std::vector<InputKey> hold_keys{kLctrl, kLalt, kLshift, kF6};  // 110 ms to go down
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queue_press(r.presser, 1, chord, 2), Queued::Yes) << i;
    EXPECT_EQ(queue_press(r.presser, 1, chord, 2), Queued::Busy);
    EXPECT_EQ(queue_press(r.presser, 1, {kF5}, 1), Queued::Yes);  // 940 ms
    EXPECT_EQ(queue_hold(r.presser, 1, "v_boost", hold_keys), Queued::Busy);
    EXPECT_EQ(queue_hold(r.presser, 1, "v_strafe", {kLalt}), Queued::Yes);  // one key takes only the gap
    EXPECT_EQ(r.presser.backlog->waiting(), 990ms);

    std::vector<Queued> later;
    // Once the thread has taken the first press out, there is room again.
    r.at(10ms, [&] {
        later.push_back(queue_press(r.presser, 1, chord, 2));
        later.push_back(queue_press(r.presser, 1, {kF5}, 1));
    });
    // A chord that alone takes longer than the bound goes in while nothing
    // waits, and nothing else until the thread has taken it.
    const std::vector<InputKey> nine{kLctrl,
                                     kLalt,
                                     kLshift,
                                     kF5,
                                     kF6,
                                     InputKey::key(0x1E),
                                     InputKey::key(0x30),
                                     InputKey::key(0x2E),
                                     InputKey::key(0x20)};
    r.at(5s, [&] {
        later.push_back(queue_press(r.presser, 1, nine, 3));
        later.push_back(queue_press(r.presser, 1, {kF5}, 1));
    });
    r.run(10s);
    EXPECT_EQ(later, (std::vector<Queued>{Queued::Yes, Queued::Busy, Queued::Yes, Queued::Busy}));
    EXPECT_EQ(r.presser.backlog->waiting(), 0ms);
}

// Tablets and the shell queueing and releasing from several threads at once
// while the real thread presses: nothing is left waiting in the count, and
// every key that went down came up.
TEST(Presser, SendersOnSeveralThreadsLeaveNothingBehind) {
    auto platform = std::make_shared<RecordingPlatform>();
    platform->set_focused(true);
    auto presser = spawn_presser(platform);
    ASSERT_TRUE(presser.has_value()) << presser.error().text;

    std::vector<std::thread> tablets;
    for (std::uint64_t conn = 1; conn <= 4; ++conn) {
        tablets.emplace_back([&presser, conn] {
            for (int i = 0; i < 20; ++i) {
                queue_press(*presser, conn, {kLctrl, InputKey::key(0x10 + conn)}, 1);
                queue_hold(*presser, conn, "v_boost", {kLalt});
                if (i % 5 == 4) queue_release_connection(*presser, conn);
                std::this_thread::sleep_for(1ms);
            }
            queue_release_connection(*presser, conn);
        });
    }
    for (int i = 0; i < 5; ++i) {
        queue_release_all(*presser);
        std::this_thread::sleep_for(4ms);
    }
    for (auto& t : tablets) t.join();

    // A last press after everything else shows that the thread got through.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (queue_press(*presser, 99, {kF6}, 1) != Queued::Yes && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    auto done = [&] {
        auto sent = platform->sent();
        return !sent.empty() && sent.back().key == kF6 && !sent.back().down;
    };
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
    EXPECT_EQ(presser->backlog->waiting(), 0ms);
    std::unordered_map<InputKey, int> down;
    for (const auto& e : platform->sent()) down[e.key] += e.down ? 1 : -1;
    for (const auto& [key, count] : down) EXPECT_EQ(count, 0) << name(key);
}

// The one test on the machine's clock: the spawned thread, its name, and
// gaps that are at least the nominal ones and not far beyond.
TEST(Presser, SpawnedThreadPressesOnTheRealClock) {
    auto platform = std::make_shared<RecordingPlatform>();
    platform->set_focused(true);
    auto presser = spawn_presser(platform);
    ASSERT_TRUE(presser.has_value()) << presser.error().text;

    EXPECT_THAT(test::thread_names(), testing::Contains("qorvex-presser"));

    queue_press(*presser, 1, {kLctrl, kF5}, 1);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (platform->sent().size() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    auto sent = platform->sent();
    ASSERT_EQ(sent.size(), 4u);
    const Duration nominal[] = {20ms, 50ms, 20ms};
    for (int i = 0; i < 3; ++i) {
        const auto gap = sent[i + 1].at - sent[i].at;
        EXPECT_GE(gap, nominal[i]) << i;
        EXPECT_LT(gap, nominal[i] + 100ms) << i;
    }
    EXPECT_EQ(sent[0].key, kLctrl);
    EXPECT_EQ(sent[3].key, kLctrl);
    EXPECT_FALSE(sent[3].down);
}

}  // namespace
}  // namespace qorvex::presser
