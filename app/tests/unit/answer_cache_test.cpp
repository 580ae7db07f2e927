#include "shell/gtk/answer_cache.hpp"

#include <gtest/gtest.h>

namespace velket::shell::gtk {
namespace {

TEST(BridgeCallParse, NameAndHeldTag) {
    struct Case {
        const char* message;
        const char* name;
        std::optional<std::uint64_t> held;
    };
    const Case cases[] = {
        {"state", "state", std::nullopt},
        {"state:7", "state", 7},
        {"state:18446744073709551615", "state", 18446744073709551615ull},
        // A tag that is not a plain decimal number holds nothing: a whole answer follows.
        {"state:", "state", std::nullopt},
        {"state:-1", "state", std::nullopt},
        {"state:1x", "state", std::nullopt},
        {"state:18446744073709551616", "state", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const BridgeCall call = parse_bridge_call(c.message);
        EXPECT_EQ(call.name, c.name);
        EXPECT_EQ(call.held, c.held);
    }
}

TEST(BridgeReply, RepeatsOfTheHeldValueCrossAsAMark) {
    AnswerCache cache("state");
    const std::optional<CommandAnswer> value = CommandAnswer(R"({"qr_svg":"<svg/>"})");
    EXPECT_EQ(bridge_reply(cache, {"state", std::nullopt}, value), R"(31:{"qr_svg":"<svg/>"})");
    EXPECT_EQ(bridge_reply(cache, {"state", 1}, value), "2");
    EXPECT_EQ(bridge_reply(cache, {"state", 1}, value), "2");
    // A page that holds nothing (it was loaded again) gets the whole value.
    EXPECT_EQ(bridge_reply(cache, {"state", std::nullopt}, value), R"(32:{"qr_svg":"<svg/>"})");
    // A tag older than the last one sent: whole, even when the text is the same.
    EXPECT_EQ(bridge_reply(cache, {"state", 1}, value), R"(33:{"qr_svg":"<svg/>"})");
    // A changed value is sent whole with a new tag.
    const std::optional<CommandAnswer> changed = CommandAnswer(R"({"qr_svg":"<svg></svg>"})");
    EXPECT_EQ(bridge_reply(cache, {"state", 3}, changed), R"(34:{"qr_svg":"<svg></svg>"})");
    EXPECT_EQ(bridge_reply(cache, {"state", 4}, changed), "2");
}

TEST(BridgeReply, ErrorsAndOtherCommandsAreNeverKept) {
    AnswerCache cache("state");
    EXPECT_EQ(bridge_reply(cache, {"state", std::nullopt}, CommandAnswer(std::unexpected("no service"))), "0no service");
    // A tag the program never gave is not taken on trust.
    EXPECT_EQ(bridge_reply(cache, {"state", 0}, CommandAnswer("{}")), "31:{}");
    EXPECT_EQ(bridge_reply(cache, {"release_all", 1}, CommandAnswer("null")), "1null");
    EXPECT_EQ(bridge_reply(cache, {"nope", std::nullopt}, std::nullopt), "0unknown command: nope");
    // An error in between leaves the page's kept value as it was: an equal
    // value after it is a repeat of that one.
    EXPECT_EQ(bridge_reply(cache, {"state", 1}, CommandAnswer(std::unexpected("gone"))), "0gone");
    EXPECT_EQ(bridge_reply(cache, {"state", 1}, CommandAnswer("{}")), "2");
}

}  // namespace
}  // namespace velket::shell::gtk
