// The power binds the reporter watches: the table overlaid with the player's
// keybind file, the keys the keyboard watch must report, and matching a press
// against the binds.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "reporter/reporter_support.hpp"
#include "server/pip_reporter.hpp"
#include "support/test_state.hpp"

namespace qorvex::server {
namespace {

using namespace std::chrono_literals;
using keys::InputKey;
using test::key;

// Builds a bind from game key names. key() calls value() on the name lookup, so a misspelt name
// throws. Modifiers stay in the order given, so callers sort them wherever the bind they compare
// against has sorted modifiers.
PipBind bind(std::vector<std::string_view> mods, std::string_view main, std::string action, PipTrigger trigger) {
    std::vector<InputKey> keys;
    for (auto name : mods) keys.push_back(key(name));
    return PipBind{std::move(keys), key(main), std::move(action), trigger};
}

// Rebuilds the expected snapshot for DEFAULT_BINDS, row for row in table order, by splitting each
// bind text at its first '+'. For example, "lalt+f5" gives modifier lalt and key f5, while "f8"
// has no '+' and gives f8 with no modifiers.
std::vector<PipBind> defaults() {
    std::vector<PipBind> binds;
    for (const auto& row : DEFAULT_BINDS) {
        const std::string text(row.bind);
        const auto plus = text.find('+');
        if (plus == std::string::npos) {
            binds.push_back(bind({}, text, std::string(row.action), row.trigger));
        } else {
            binds.push_back(bind({text.substr(0, plus)}, text.substr(plus + 1), std::string(row.action), row.trigger));
        }
    }
    return binds;
}

// Pins the table's length, several rows by index and the numeric value of each trigger; the tests
// below address rows by these indices.
TEST(PipBinds, DefaultTableHasThePowerActionsInOrder) {
    ASSERT_EQ(DEFAULT_BINDS.size(), 13u);
    EXPECT_EQ(DEFAULT_BINDS[0].action, "v_engineering_assignment_weapons_increase");
    EXPECT_EQ(DEFAULT_BINDS[3].action, "v_engineering_assignment_weapons_min");
    EXPECT_EQ(DEFAULT_BINDS[3].bind, "lalt+f5");
    EXPECT_EQ(DEFAULT_BINDS[3].trigger, PipTrigger::LongPress);
    EXPECT_EQ(DEFAULT_BINDS[9].action, "v_engineering_assignment_shields_decrease");
    EXPECT_EQ(DEFAULT_BINDS[12].action, "v_engineering_assignment_reset");
    EXPECT_EQ(DEFAULT_BINDS[12].bind, "f8");
    EXPECT_EQ(DEFAULT_BINDS[12].trigger, PipTrigger::KeyDown);
    EXPECT_EQ(int(PipTrigger::Tap), 0);
    EXPECT_EQ(int(PipTrigger::LongPress), 1);
    EXPECT_EQ(int(PipTrigger::KeyDown), 2);
}

// No game is set in the state, and the snapshot equals defaults() row for row.
TEST(PipBinds, WithoutAGameTheSnapshotIsTheDefaultTable) {
    auto t = test::make_test_state();
    EXPECT_EQ(build_binds_snapshot(*t.state), defaults());
}

// Each file row changes the default row of the same action and keeps that row's trigger: row 0
// moves to f9, row 4 becomes the lone key lalt, row 7 gets two modifiers, row 9 gets the left
// mouse button and row 12 gets reordered modifiers. Rows 1, 8 and 10 vanish, leaving 10 of the 13.
TEST(PipBinds, PlayerBindsReplaceClearAndDropRows) {
    auto t = test::make_test_state();
    const auto folder = t.dir->path() / "StarCitizen" / "LIVE";
    test::write_keybind_file(folder, test::actionmaps({
                                         {"v_engineering_assignment_weapons_increase", "kb1_f9"},
                                         {"v_engineering_assignment_weapons_decrease", "kb1_ "},
                                         {"v_engineering_assignment_engine_increase", "kb1_lalt"},
                                         {"v_engineering_assignment_engine_min", "kb1_lctrl+lshift+f6"},
                                         {"v_engineering_assignment_shields_increase", "kb1_mwheel_up"},
                                         {"v_engineering_assignment_shields_decrease", "kb1_rctrl+mouse1"},
                                         {"v_engineering_assignment_shields_max", "kb1_nosuchkey"},
                                         {"v_engineering_assignment_reset", "kb1_lshift+lalt+f8"},
                                     }));
    // The game's exe sits under Bin64 in the folder, and the snapshot takes its keybind file from
    // that folder.
    t.state->game = platform::GameProcess{test::game_exe(folder), true};

    std::vector<PipBind> expected = defaults();
    expected[0] = bind({}, "f9", "v_engineering_assignment_weapons_increase", PipTrigger::Tap);
    expected[4] = bind({}, "lalt", "v_engineering_assignment_engine_increase", PipTrigger::Tap);
    // Modifiers are kept in the one key order, whatever the bind text's order.
    expected[7] = bind({"lctrl", "lshift"}, "f6", "v_engineering_assignment_engine_min", PipTrigger::LongPress);
    expected[9] = PipBind{{key("rctrl")},
                          InputKey::mouse(keys::MouseButton::Left),
                          "v_engineering_assignment_shields_decrease",
                          PipTrigger::Tap};
    expected[12] = bind({"lshift", "lalt"}, "f8", "v_engineering_assignment_reset", PipTrigger::KeyDown);
    // bind() kept lshift before lalt, so sorting puts the expected modifiers in the key order the
    // snapshot uses.
    keys::sort_keys(expected[12].mods);
    // Left out: the cleared bind (1), the wheel step (8), the unknown key (10).
    expected.erase(expected.begin() + 10);
    expected.erase(expected.begin() + 8);
    expected.erase(expected.begin() + 1);

    EXPECT_EQ(build_binds_snapshot(*t.state), expected);
    // The shared cache was refreshed for the game folder, as press handling does.
    std::lock_guard lock(t.state->binds_mutex);
    // The cache is shared state under binds_mutex. Its map has 8 entries, as many as the file's
    // rows, although the snapshot dropped three of them.
    EXPECT_EQ(t.state->binds.folder, folder);
    EXPECT_EQ(t.state->binds.map.size(), 8u);
}

// Every bind's main key is watched, and so is each key from modifier_keys(), whether or not a bind
// uses it as a modifier.
TEST(PipBinds, WatchedSetIsTheMainKeysAndTheSixModifiers) {
    const std::vector<PipBind> binds{
        bind({"lalt"}, "f5", "a", PipTrigger::Tap),
        bind({}, "np_add", "b", PipTrigger::KeyDown),
        PipBind{{}, InputKey::mouse(keys::MouseButton::X1), "c", PipTrigger::Tap},
    };
    std::unordered_set<InputKey> expected{key("f5"), key("np_add"), InputKey::mouse(keys::MouseButton::X1)};
    for (const auto& k : keys::modifier_keys()) expected.insert(k);
    EXPECT_EQ(build_watched_set(binds), expected);
}

TEST(PipBinds, MatchNeedsKeyTriggerAndExactlyTheModifiers) {
    std::vector<PipBind> binds = defaults();
    binds.push_back(bind({"lalt", "lshift"}, "f9", "two_mods", PipTrigger::Tap));
    // Sorted like the snapshot's modifiers, so the lshift, lalt press below can find it.
    keys::sort_keys(binds.back().mods);
    // A second row on an action's key, trigger and modifiers is never reported.
    binds.push_back(bind({}, "f5", "shadowed", PipTrigger::Tap));

    // Turns a case's modifier names into the sorted list a press carries, so "lshift", "lalt" and
    // "lalt", "lshift" give the same list.
    auto sorted = [](std::vector<std::string_view> names) {
        std::vector<InputKey> mods;
        for (auto name : names) mods.push_back(key(name));
        keys::sort_keys(mods);
        return mods;
    };
    struct Case {
        std::string_view key;
        std::vector<std::string_view> mods;
        PipTrigger trigger;
        // nullopt means no bind may match the press.
        std::optional<std::string_view> action;
    };
    // For f5 the trigger picks the row: Tap gives weapons_increase, LongPress gives weapons_max
    // and KeyDown gives none. ralt does not stand in for lalt, an extra lshift matches no row, and
    // f10 has no row at all.
    const std::vector<Case> cases{
        {"f5", {}, PipTrigger::Tap, "v_engineering_assignment_weapons_increase"},
        {"f5", {}, PipTrigger::LongPress, "v_engineering_assignment_weapons_max"},
        {"f5", {}, PipTrigger::KeyDown, std::nullopt},
        {"f5", {"lalt"}, PipTrigger::Tap, "v_engineering_assignment_weapons_decrease"},
        {"f5", {"ralt"}, PipTrigger::Tap, std::nullopt},
        {"f5", {"lalt", "lshift"}, PipTrigger::Tap, std::nullopt},
        {"f8", {}, PipTrigger::KeyDown, "v_engineering_assignment_reset"},
        {"f8", {"lalt"}, PipTrigger::KeyDown, std::nullopt},
        {"f9", {"lshift", "lalt"}, PipTrigger::Tap, "two_mods"},
        {"f9", {"lalt"}, PipTrigger::Tap, std::nullopt},
        {"f10", {}, PipTrigger::Tap, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_pip_bind(binds, key(c.key), sorted(c.mods), c.trigger), c.action)
            << c.key << " with " << c.mods.size() << " mods, trigger " << int(c.trigger);
    }
}

TEST(PipBinds, FlushChecksEachDuePressOnce) {
    PipReporterState reporter;
    // Ten seconds past the clock's zero, so t0 - 1s below still lies after Instant{}.
    const Instant t0 = Instant{} + 10s;
    reporter.set_binds(defaults(), t0);
    reporter.pending.emplace(key("f5"), PendingPress{{}, t0, false});
    reporter.pending.emplace(key("f6"), PendingPress{{key("lalt")}, t0 + 100ms, false});
    // f9 is bound to nothing: still marked as checked.
    reporter.pending.emplace(key("f9"), PendingPress{{}, t0, false});
    reporter.pending.emplace(key("f7"), PendingPress{{}, t0, true});

    EXPECT_THAT(flush_long_presses(reporter, t0 - 1s), testing::IsEmpty());  // earlier than the key-down
    // A long press is due 250 ms after its key-down, so 249 ms reports nothing and leaves f5
    // unfired.
    EXPECT_THAT(flush_long_presses(reporter, t0 + 249ms), testing::IsEmpty());
    EXPECT_FALSE(reporter.pending.at(key("f5")).fired);

    // At 250 ms only the f5 and f9 presses are due. f6 went down 100 ms later, so it is due at t0
    // + 350ms and waits.
    EXPECT_THAT(flush_long_presses(reporter, t0 + 250ms), testing::ElementsAre("v_engineering_assignment_weapons_max"));
    EXPECT_TRUE(reporter.pending.at(key("f9")).fired);
    EXPECT_FALSE(reporter.pending.at(key("f6")).fired);

    EXPECT_THAT(flush_long_presses(reporter, t0 + 1s), testing::ElementsAre("v_engineering_assignment_engine_min"));
    // Every press is now fired, so a later flush reports nothing.
    EXPECT_THAT(flush_long_presses(reporter, t0 + 2s), testing::IsEmpty());
}

// report_actions logs one line per action, in order, even though no tablet is connected.
TEST(PipBinds, ReportWithoutTabletsStillLogs) {
    auto t = test::make_test_state();
    log::Capture capture;
    const std::vector<std::string> actions{"v_engineering_assignment_reset", "v_engineering_assignment_shields_max"};
    report_actions(*t.state, actions);
    EXPECT_THAT(capture.lines("qorvex_core::server"),
                testing::ElementsAre("player pressed v_engineering_assignment_reset",
                                     "player pressed v_engineering_assignment_shields_max"));
}

}  // namespace
}  // namespace qorvex::server
