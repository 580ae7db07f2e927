/*
 * Checks the JSON text of the state answer and the dispatcher that maps command names onto the
 * running service. state_json must write twelve keys in a fixed order with no spaces, escape
 * control characters and replace broken UTF-8, just as nlohmann's ordered_json dump would for the
 * same values. dispatch_command knows only three exact names and gives nullopt for any other. It
 * answers an error for a failed start or before anything is stored. new_pairing_code and
 * release_all answer "null" and queue a release when the service is up.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/identity.hpp"
#include "unit/running_fixture.hpp"

namespace velket {
namespace {

using test::UpShell;

TEST(StateJson, TwelveKeysInOrderCompact) {
    qorvex::lib::StateView view;
    // The apostrophe stays as it is; only the quotes and the backslash are escaped.
    view.name = "Ann's \"PC\"\\";
    view.port = 2943;
    view.hosts = {"192.168.1.20", "10.0.0.5"};
    view.payload = "qorvex://pair?v=1";
    view.qr_svg = "<svg/>";
    view.tablets = {"Pad", "Tab\x01"};
    view.game = "focused";
    view.service = true;
    view.binds = "LIVE";
    // The largest uint64 value must come out as its full integer, not in a floating form.
    view.held = 18446744073709551615ull;
    view.game_port = 2942;
    view.data_dir = "/home/ann/.local/share/org.drevmoor.velket é";
    EXPECT_EQ(state_json(view),
              R"({"name":"Ann's \"PC\"\\","port":2943,"hosts":["192.168.1.20","10.0.0.5"],)"
              R"("payload":"qorvex://pair?v=1","qr_svg":"<svg/>","tablets":["Pad","Tab\u0001"],"game":"focused",)"
              R"("service":true,"binds":"LIVE","held":18446744073709551615,"game_port":2942,)"
              R"("data_dir":"/home/ann/.local/share/org.drevmoor.velket é"})");

    // A default view gives zeros, empty strings, empty arrays and false.
    qorvex::lib::StateView empty;
    EXPECT_EQ(state_json(empty),
              R"({"name":"","port":0,"hosts":[],"payload":"","qr_svg":"","tablets":[],"game":"","service":false,)"
              R"("binds":"","held":0,"game_port":0,"data_dir":""})");
}

TEST(StateJson, BrokenUtf8BecomesReplacementCharacter) {
    qorvex::lib::StateView view;
    view.tablets = {"Pad\xff"};
    auto json = nlohmann::json::parse(state_json(view));
    // The lone 0xFF byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(json["tablets"][0], "Pad\xEF\xBF\xBD");
}

// The drawing's JSON text is kept between answers; each answer must still
// carry the drawing it was asked with, the moment that drawing changes, and
// come out as one JSON writer would write the whole object.
TEST(StateJson, DrawingFollowsEachNewSvgAtOnce) {
    qorvex::lib::StateView view;
    view.name = "PC";
    view.tablets = {"Pad\xff"};
    const std::string svg_a = R"(<svg width="1"><path d="M0 0h1"/></svg>)";
    const std::string svg_b = R"(<svg width="2"><path d="M0 0h1"/></svg>)";
    // The drawings repeat, switch, go empty and come back, and also include a control byte, a lone
    // 0xC3 lead byte, a backslash and a trailing 0xFF. A text kept from the previous pass would
    // therefore show as a mismatch.
    for (const std::string& svg :
         {svg_a, svg_a, svg_b, std::string(), svg_a, std::string("<svg>\x01\xc3\\</svg>"), svg_a + "\xff", svg_a}) {
        view.qr_svg = svg;
        nlohmann::ordered_json whole;
        whole["name"] = view.name;
        whole["port"] = view.port;
        whole["hosts"] = view.hosts;
        whole["payload"] = view.payload;
        whole["qr_svg"] = view.qr_svg;
        whole["tablets"] = view.tablets;
        whole["game"] = view.game;
        whole["service"] = view.service;
        whole["binds"] = view.binds;
        whole["held"] = view.held;
        whole["game_port"] = view.game_port;
        whole["data_dir"] = view.data_dir;
        // dump(-1) writes compact text; ensure_ascii false keeps é raw, and the replace handler
        // puts U+FFFD in place of invalid bytes.
        EXPECT_EQ(state_json(view), whole.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
            << svg;
    }
}

TEST(DispatchCommand, OnlyTheThreeExactNames) {
    UpShell up;
    // Letter case, surrounding spaces, a hyphen, a trailing newline and an unknown name all miss.
    for (std::string_view name :
         {"State", "state ", " state", "", "STATE", "release-all", "new_pairing_code\n", "Release_all", "quit"}) {
        EXPECT_FALSE(dispatch_command(up.shell, name).has_value()) << name;
    }
    // Names that miss queue nothing.
    EXPECT_TRUE(up.nothing_queued());
}

TEST(DispatchCommand, StateWithServiceUp) {
    UpShell up;
    // Publishes a status the answer reads back: game "running", binds "LIVE" and held 3.
    up.service.state->status.send(qorvex::server::Status{"running", false, "LIVE", 3});
    auto answer = dispatch_command(up.shell, "state");
    // The outer optional means the name was known; the inner expected means the command succeeded.
    ASSERT_TRUE(answer && *answer);
    auto json = nlohmann::ordered_json::parse(**answer);
    std::vector<std::string> keys;
    // ordered_json keeps the key order of the text, so this order check is real.
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "port", "hosts", "payload", "qr_svg", "tablets", "game",
                                              "service", "binds", "held", "game_port", "data_dir"}));
    EXPECT_EQ(json["tablets"], nlohmann::json::array());
    EXPECT_EQ(json["port"], 2943);
    EXPECT_EQ(json["game"], "running");
    EXPECT_EQ(json["binds"], "LIVE");
    // The count last published, not a live one.
    EXPECT_EQ(json["held"], 3);
    EXPECT_EQ(json["data_dir"], up.service.dir->path().string());
    EXPECT_TRUE(json["payload"].get<std::string>().starts_with("qorvex://pair?v=1&id="));
    EXPECT_TRUE(json["qr_svg"].get<std::string>().starts_with("<svg"));
    EXPECT_EQ(**answer, json.dump());  // compact: no white space between tokens
}

TEST(DispatchCommand, NewPairingCodeTwiceGivesTwoNewPayloads) {
    UpShell up;
    auto before = nlohmann::json::parse(**dispatch_command(up.shell, "state"))["payload"];
    auto first = dispatch_command(up.shell, "new_pairing_code");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "null");
    EXPECT_TRUE(up.release_all_queued());
    auto middle = nlohmann::json::parse(**dispatch_command(up.shell, "state"))["payload"];
    ASSERT_TRUE(**dispatch_command(up.shell, "new_pairing_code") == "null");
    auto after = nlohmann::json::parse(**dispatch_command(up.shell, "state"))["payload"];
    // Only neighbouring payloads are compared: each new code differs from the one before it.
    EXPECT_NE(before, middle);
    EXPECT_NE(middle, after);
}

TEST(DispatchCommand, NewPairingCodeThatCannotWriteAnswersTheError) {
    UpShell up;
    auto identity = up.service.dir->path() / "identity.json";
    std::filesystem::remove(identity);
    // A directory where identity.json goes makes writing a new identity fail.
    std::filesystem::create_directory(identity);
    auto answer = dispatch_command(up.shell, "new_pairing_code");
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_FALSE(answer->error().empty());
    // A failed new code queues no release.
    EXPECT_TRUE(up.nothing_queued());
}

TEST(DispatchCommand, ReleaseAllQueuesTheRelease) {
    UpShell up;
    auto answer = dispatch_command(up.shell, "release_all");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "null");
    EXPECT_TRUE(up.release_all_queued());
}

TEST(DispatchCommand, FailedStartAnswersItsTextAndReleaseDoesNothing) {
    test::RecordingShell shell;
    const std::string text = "Velket couldn't start: Permission denied (os error 13)";
    shell.store_running(test::failed_running(text));
    // state is asked before and after new_pairing_code, to show the failure text stays the same.
    for (std::string_view name : {"state", "new_pairing_code", "state"}) {
        auto answer = dispatch_command(shell, name);
        ASSERT_TRUE(answer && !*answer) << name;
        EXPECT_EQ(answer->error(), text);
    }
    auto release = dispatch_command(shell, "release_all");
    ASSERT_TRUE(release && *release);
    EXPECT_EQ(**release, "null");
}

// Nothing was stored, so running() gives null and the command answers an error.
TEST(DispatchCommand, BeforeRunningIsStoredTheShellGetsAnError) {
    test::RecordingShell shell;
    auto answer = dispatch_command(shell, "state");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace velket
