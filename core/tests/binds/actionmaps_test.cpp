/*
 * Tests parse_actionmaps, find_bind and parse_multi_tap on XML built by small helpers, which wrap
 * rebind elements in one action inside one actionmap. The tests pin down which rebind an action
 * keeps: the first keyboard or mouse one with a value, with its prefix up to the underscore cut
 * off, lowercased and trimmed. They also cover how the multiTap attribute becomes a tap count and
 * how actions and their names are matched. Other cases check what survives malformed input,
 * unreadable values and entities that a document declares for itself. Failure messages print the
 * XML involved, and print BindEntry through PrintTo.
 */
#include <string>

#include <gtest/gtest.h>

#include "binds/actionmaps.hpp"

namespace qorvex::binds {

// gtest finds this through argument-dependent lookup, so a failed comparison of BindEntry values
// shows the input in quotes, or (cleared), followed by the tap count.
void PrintTo(const BindEntry& entry, std::ostream* out) {
    *out << (entry.input ? "\"" + *entry.input + "\"" : std::string("(cleared)")) << " x" << int(entry.taps);
}

namespace {

BindEntry bound(std::string input, std::uint8_t taps = 1) { return BindEntry{std::move(input), taps}; }
// The entry an action gets when its keyboard value is blank: no input, one tap.
const BindEntry cleared{std::nullopt, 1};

// One action with the given rebind elements.
std::string action(const std::string& name, const std::string& rebinds) {
    return "<action name=\"" + name + "\">" + rebinds + "</action>";
}
std::string rebind(const std::string& input) { return "<rebind input=\"" + input + "\"/>"; }

std::string document(const std::string& body) {
    return "<ActionMaps version=\"1\"><actionmap name=\"spaceship\">" + body + "</actionmap></ActionMaps>";
}

TEST(Actionmaps, FirstKeyboardOrMouseRebindOfAnActionWins) {
    // Each pair holds the action's rebinds and the expected entry. js1 and gp1 rebinds never
    // count. A blank kb value gives cleared only when no keyboard or mouse rebind with a value is
    // present. A prefix without an underscore gives nothing.
    const std::pair<std::string, std::optional<BindEntry>> cases[] = {
        {rebind("js1_button3") + rebind("kb1_f5"), bound("f5")},
        {rebind("kb1_f5") + rebind("mo1_mouse4"), bound("f5")},
        {rebind("mo1_mouse4") + rebind("kb1_f5"), bound("mouse4")},
        {rebind("kb1_ ") + rebind("mo1_mouse4"), bound("mouse4")},
        {rebind("mo1_mouse4") + rebind("kb1_ "), bound("mouse4")},
        {rebind("kb1_ "), cleared},
        {rebind("kb1_") + rebind("gp1_a"), cleared},
        {rebind("js1_x"), std::nullopt},
        {rebind("kb") + rebind("mo"), std::nullopt},
        {"<rebind/>" + rebind(""), std::nullopt},
        {"", std::nullopt},
        {rebind("KB1_LAlt+F5"), bound("lalt+f5")},
        {rebind("kb1_ lalt+f5 "), bound("lalt+f5")},
        {rebind("kb1_\xc2\xa0lalt + f5\xe3\x80\x80"), bound("lalt + f5")},
        {rebind("kb2_f7"), bound("f7")},
        {rebind("kbd_f7"), bound("f7")},
        {rebind("mo1_&#x4D;OUSE1"), bound("mouse1")},
        {rebind("kb1_a&amp;b"), bound("a&b")},
        {"<rebind input=\"kb1_f5\"></rebind>", bound("f5")},
        {"<rebind Input=\"kb1_f5\"/>", std::nullopt},
        // Nesting plays no part: a rebind counts wherever it stands.
        {"<deep><rebind input=\"kb1_f6\"/></deep>", bound("f6")},
        // An empty action element does not end the current action.
        {rebind("kb1_f5") + "<action name=\"other\"/>" + rebind("kb1_f6"), bound("f5")},
    };
    for (const auto& [rebinds, entry] : cases) {
        auto map = parse_actionmaps(document(action("v_a", rebinds)));
        EXPECT_EQ(find_bind(map, "v_a"), entry) << rebinds;
        // At most one entry: a rebind after the empty action element must not make an entry of its
        // own for "other".
        EXPECT_LE(map.size(), 1u) << rebinds;
    }
}

TEST(Actionmaps, MultiTap) {
    // Values from 1 to 255, with leading zeros or one plus sign, are capped at 3, so 5 gives 3.
    // Zero, negatives, 256 and up, spaces, other text and a missing attribute all give 1.
    const std::pair<std::optional<std::string>, std::uint8_t> cases[] = {
        {"1", 1},          {"2", 2}, {"+2", 2}, {"002", 2}, {"3", 3},   {"5", 3},
        {"255", 3},        {"0", 1}, {"-1", 1}, {"256", 1}, {" 2", 1},  {"2 ", 1},
        {"x", 1},          {"", 1},  {"+", 1},  {"++2", 1}, {"1e1", 1}, {"99999999999999999999", 1},
        {std::nullopt, 1},
    };
    for (const auto& [value, taps] : cases) {
        EXPECT_EQ(parse_multi_tap(value), taps) << value.value_or("(missing)");
        const std::string attr = value ? " multiTap=\"" + *value + "\"" : "";
        // The action stands alone as the root here, without the document wrapper.
        auto map = parse_actionmaps(action("v_a", "<rebind input=\"kb1_f5\"" + attr + "/>"));
        EXPECT_EQ(find_bind(map, "v_a"), bound("f5", taps)) << value.value_or("(missing)");
    }
    // The tap count travels with the rebind that wins.
    auto map = parse_actionmaps(action(
        "v_a",
        R"(<rebind input="js1_x" multiTap="3"/><rebind input="kb1_f5" multiTap="2"/><rebind input="mo1_mouse1" multiTap="3"/>)"));
    // js1_x is skipped along with its 3, kb1_f5 wins with 2, and mo1_mouse1 comes too late.
    EXPECT_EQ(find_bind(map, "v_a"), bound("f5", 2));
}

TEST(Actionmaps, ActionsAndTheirNames) {
    // The bytes before the XML declaration, and the declaration itself, do not stop the parse.
    const auto map = parse_actionmaps("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" +
                                      document(action("v_a", rebind("kb1_a")) +  //
                                               action("v_b", rebind("kb1_b")) +  //
                                               action("V_A", rebind("kb1_c")) +  //
                                               action("v_b", rebind("kb1_d")) +  // later one wins
                                               action("v_c", rebind("kb1_e")) +  //
                                               action("v_c", rebind("js1_x")) +  // nothing to store
                                               "<action>" + rebind("kb1_f") +
                                               "</action>"  // no name
                                               "<!-- <action name=\"v_x\"><rebind input=\"kb1_x\"/></action> -->"
                                               "<![CDATA[<action name=\"v_y\">]]>"));
    // Names are case-sensitive, so V_A is an entry of its own. A later v_b with a binding replaces
    // the earlier one, while a later v_c with nothing to store leaves e in place. The nameless
    // action, the comment and the CDATA section add nothing.
    EXPECT_EQ(map, (BindsMap{{"v_a", bound("a")}, {"v_b", bound("d")}, {"V_A", bound("c")}, {"v_c", bound("e")}}));
    EXPECT_EQ(find_bind(map, "v_A"), std::nullopt);
    EXPECT_EQ(find_bind(map, ""), std::nullopt);
}

TEST(Actionmaps, AStartTagDropsWhatThePreviousActionHadPending) {
    auto map = parse_actionmaps(document(
        "<action name=\"v_a\">" + rebind("kb1_a") + "<action name=\"v_b\">" + rebind("kb1_b") + "</action></action>" +
        "<action name=\"v_c\">" + rebind("kb1_c") + "<action name=\"v_d\"></action>" + rebind("kb1_x") + "</action>"));
    // The pending kb1_a of v_a is dropped when v_b starts, and that of v_c when v_d starts. v_d
    // ends empty, and kb1_x after its end tag belongs to no action, so only v_b remains.
    EXPECT_EQ(map, (BindsMap{{"v_b", bound("b")}}));
}

TEST(Actionmaps, MalformedDocumentsKeepWhatCameBefore) {
    const std::string good = action("v_a", rebind("kb1_a")) + action("v_b", rebind("kb1_b"));
    // Each case is cut off or broken after complete actions, and those actions stay. An unclosed
    // action at the end is dropped, and a duplicate attribute or a wrong end tag stops the walk
    // there. Input that is no document at all gives an empty map.
    const std::pair<std::string, BindsMap> cases[] = {
        {"<root>" + good + "<action name=\"v_c\">" + rebind("kb1_c"), {{"v_a", bound("a")}, {"v_b", bound("b")}}},
        {"<root>" + good + "<action name=\"v_c\">" + rebind("kb1_c") + "</act",
         {{"v_a", bound("a")}, {"v_b", bound("b")}}},
        {"<root>" + good + "<<" + action("v_c", rebind("kb1_c")), {{"v_a", bound("a")}, {"v_b", bound("b")}}},
        {"<root>" + action("v_a", rebind("kb1_a")) + "<action name=\"v_b\" name=\"x\">" + rebind("kb1_b") + "</action>",
         {{"v_a", bound("a")}}},
        {"<root>" + action("v_a", rebind("kb1_a")) + "</wrong>", {{"v_a", bound("a")}}},
        {good, {{"v_a", bound("a")}}},  // a second root element is an error
        {"", {}},
        {"not xml at all", {}},
        {std::string("\0\0\0", 3), {}},
        {"\xff\xfe<\0r\0/\0>\0", {}},
    };
    for (const auto& [xml, map] : cases) EXPECT_EQ(parse_actionmaps(xml), map) << testing::PrintToString(xml);
}

TEST(Actionmaps, UnreadableValuesCountAsMissingAndTheWalkGoesOn) {
    // Invalid UTF-8, unknown or ill-formed references, and references to characters XML does not
    // allow all make a value count as missing. Each case is followed by a v_b that must still be
    // stored.
    const std::pair<std::string, std::optional<BindEntry>> cases[] = {
        {rebind("kb1_\xff"), std::nullopt},
        {rebind("kb1_\xc3"), std::nullopt},
        {rebind("kb1_\xed\xa0\x80"), std::nullopt},  // an encoded surrogate
        {rebind("kb1_&bogus;"), std::nullopt},
        {rebind("kb1_&AMP;"), std::nullopt},
        {rebind("kb1_a&b"), std::nullopt},
        {rebind("kb1_&#65"), std::nullopt},
        {rebind("kb1_&#x;"), std::nullopt},
        {rebind("kb1_&#X41;"), std::nullopt},
        {rebind("kb1_&#0;"), std::nullopt},
        {rebind("kb1_&#xD800;"), std::nullopt},
        {rebind("kb1_&#xFFFE;"), std::nullopt},
        {rebind("kb1_&#1114112;"), std::nullopt},
        {rebind("kb1_&#99999999999999999999;"), std::nullopt},
        // a missing value is skipped like a rebind without the attribute
        {rebind("kb1_&bogus;") + rebind("kb1_f5"), bound("f5")},
        {rebind("kb1_\xff") + rebind("mo1_mouse1"), bound("mouse1")},
        {"<rebind input=\"kb1_f5\" multiTap=\"&bogus;2\"/>", bound("f5")},
        {"<rebind input=\"kb1_f5\" multiTap=\"2\xff\"/>", bound("f5")},
        {"<rebind multiTap=\"&bogus;\" input=\"kb1_f5\" other=\"\xff\"/>", bound("f5")},
        // what does resolve
        {rebind("kb1_&#x6C;alt+&#102;5"), bound("lalt+f5")},
        {rebind("kb1_&lt;&gt;&quot;&apos;&amp;"), bound("<>\"'&")},
        {rebind("kb1_&#x10FFFF;"), bound("\xf4\x8f\xbf\xbf")},
        {"<rebind input='kb1_f\"5'/>", bound("f\"5")},
        {"<rebind input=\"kb1_f5>\"/>", bound("f5>")},
        // bytes that are no UTF-8 outside the values read play no part
        {"<x y=\"\xff\">\xfe</x><!-- \xc3 -->" + rebind("kb1_f5"), bound("f5")},
        {"<x>&bogus; a & b</x>" + rebind("kb1_f5"), bound("f5")},
    };
    for (const auto& [rebinds, entry] : cases) {
        auto map = parse_actionmaps(document(action("v_a", rebinds) + action("v_b", rebind("kb1_b"))));
        EXPECT_EQ(find_bind(map, "v_a"), entry) << testing::PrintToString(rebinds);
        EXPECT_EQ(find_bind(map, "v_b"), bound("b")) << testing::PrintToString(rebinds);
    }

    // An action whose name cannot be read is no action: its rebinds are ignored.
    for (const std::string name : {"v_\xff", "v_&bogus;", "v_&#0;"}) {
        auto map = parse_actionmaps(document(action(name, rebind("kb1_a")) + action("v_b", rebind("kb1_b"))));
        EXPECT_EQ(map, (BindsMap{{"v_b", bound("b")}})) << testing::PrintToString(name);
    }
    // References in a name are resolved like those in a value: v_ followed by a and & gives v_a&.
    EXPECT_EQ(parse_actionmaps(document(action("v_&#x61;&amp;", rebind("kb1_a")))), (BindsMap{{"v_a&", bound("a")}}));
}

TEST(Actionmaps, EntitiesTheFileDeclaresAreNeverExpanded) {
    // The DTD declares entities and attribute defaults, each of which would add an action or a
    // binding if applied.
    const std::string dtd =
        "<!DOCTYPE ActionMaps [\n"
        "<!ENTITY act \"<action name='v_x'><rebind input='kb1_x'/></action>\">\n"
        "<!ENTITY key \"kb1_f7\">\n"
        "<!ATTLIST rebind input CDATA \"kb1_f8\">\n"
        "<!ATTLIST action name CDATA \"v_y\">\n"
        "]>\n";
    const auto map = parse_actionmaps(dtd + document("&act;" +                                     //
                                                     action("v_a", rebind("&key;")) +              //
                                                     action("v_b", "<rebind/>") +                  //
                                                     "<action>" + rebind("kb1_y") + "</action>" +  //
                                                     action("v_c", rebind("kb1_c"))));
    // Only v_c is stored. &act; adds no action, &key; leaves the input of v_a unreadable, and
    // neither the default input nor the default name is filled in for the bare rebind of v_b or
    // for the nameless action.
    EXPECT_EQ(map, (BindsMap{{"v_c", bound("c")}}));

    // A "billion laughs" document is read at once, none of its entities expanded.
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    // Ten levels, each entity holding ten references to the one before. Since a is 10 characters,
    // &k; would stand for 10^11 characters if it were expanded.
    for (char c = 'b'; c <= 'k'; ++c) {
        xml += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) xml += std::string("&") + static_cast<char>(c - 1) + ";";
        xml += "\">";
    }
    xml += "]><r>" + action("v_a", rebind("kb1_a")) + "&k;" + action("v_b", rebind("kb1_b")) + "</r>";
    // Both actions around the unexpanded &k; are still stored.
    EXPECT_EQ(parse_actionmaps(xml), (BindsMap{{"v_a", bound("a")}, {"v_b", bound("b")}}));
}

}  // namespace
}  // namespace qorvex::binds
