/*
 * Tests the text pieces of pairing. It covers pc_name and view_name over a replaceable environment
 * lookup, percent_encode, the pairing_uri layout, the name list kept by add_tablet_name, and the
 * lossy conversions behind display_path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "lib/pairing.hpp"
#include "support/utf8_path.hpp"

namespace qorvex::lib {

namespace {

using ::testing::ElementsAre;

// The map is moved into the lambda, so the lookup owns its variables. An absent name gives
// nullopt, while a variable that is set but empty gives "".
EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// COMPUTERNAME is tried before HOSTNAME. A value is used only if it is valid UTF-8 and not empty
// after Unicode white space is trimmed from both ends. "PC" is the fallback, so an invalid
// COMPUTERNAME passes the choice on to HOSTNAME.
TEST(PcName, TakesTheFirstUsableVariableTrimmed) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* expected;
    };
    const Case cases[] = {
        {{{"COMPUTERNAME", "DESKTOP-4F2K9A"}, {"HOSTNAME", "other"}}, "DESKTOP-4F2K9A"},
        {{{"COMPUTERNAME", " \t\n"}, {"HOSTNAME", "  box one  "}}, "box one"},
        {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "box"},
        {{}, "PC"},
        {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "\r\n"}}, "PC"},
        // Unicode white space: no-break space, ideographic space, line separator.
        {{{"COMPUTERNAME", "\u00a0\u3000Büro-PC\u2028"}}, "Büro-PC"},
        // Only white space at the ends goes; a zero-width space is not white space.
        {{{"COMPUTERNAME", "\u200ba b"}}, "\u200ba b"},
        // Not valid UTF-8: a lone continuation byte, an overlong "/", a surrogate.
        {{{"COMPUTERNAME", "bad\x80"}, {"HOSTNAME", "good"}}, "good"},
        {{{"COMPUTERNAME", "\xc0\xaf"}}, "PC"},
        {{{"HOSTNAME", "\xed\xa0\x80x"}}, "PC"},
        {{{"HOSTNAME", "cut\xe2\x82"}}, "PC"},
    };
    for (const auto& c : cases) EXPECT_EQ(pc_name(fake_env(c.env)), c.expected) << ::testing::PrintToString(c.env);
}

TEST(PcName, ViewNameKeepsAConfiguredNameAsWritten) {
    const auto env = fake_env({{"COMPUTERNAME", "DESKTOP"}});
    // Only an empty configured name falls back to pc_name; a name of spaces, or one with padding,
    // is returned untouched.
    EXPECT_EQ(view_name("", env), "DESKTOP");
    EXPECT_EQ(view_name("  ", env), "  ");
    EXPECT_EQ(view_name(" Rig ", env), " Rig ");
}

TEST(PercentEncode, EscapesEverythingButUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Ann's PC", "Ann%27s%20PC"},
        {"é", "%C3%A9"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"100%", "100%25"},
        {"a&b=c,d/e?f#g+h", "a%26b%3Dc%2Cd%2Fe%3Ff%23g%2Bh"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"AZaz09", "AZaz09"},
    };
    // Only ASCII letters, digits and - . _ ~ pass through. Every other byte, '%' and NUL included,
    // becomes '%' plus two uppercase hex digits, so a multibyte character takes one escape per
    // byte.
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(PairingUri, FillsEveryValueInOrder) {
    std::vector<std::uint8_t> key(32);
    // The key bytes run from 0 to 31; 32 bytes encode as 43 base64url characters with no '='
    // padding.
    std::iota(key.begin(), key.end(), 0);
    // The hosts are joined with ',' in the given order, and f is the lowercase hex SHA-256 of the
    // fifth argument.
    const std::vector<std::string> hosts{"192.168.1.20", "10.0.0.5"};
    // SHA-256("abc") is the FIPS 180-2 example digest.
    EXPECT_EQ(pairing_uri("0a1b2c3d", "DESKTOP-4F2K9A", 2943, hosts, bytes("abc"), key),
              "qorvex://pair?v=1&id=0a1b2c3d&n=DESKTOP-4F2K9A&p=2943&h=192.168.1.20,10.0.0.5"
              "&f=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
              "&k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
}

TEST(PairingUri, EscapesNameAndLeavesAnEmptyHostList) {
    const std::vector<std::uint8_t> key(32, 0xff);
    // The name is percent-encoded but not trimmed, and the h field stays present even with no
    // hosts.
    const auto uri = pairing_uri("deadbeef", "  ", 1, {}, {}, key);
    // SHA-256 of nothing.
    EXPECT_EQ(uri,
              "qorvex://pair?v=1&id=deadbeef&n=%20%20&p=1&h="
              "&f=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
              "&k=__________________________________________8");
    // The comma inside a host is escaped, so a ',' in h only ever separates hosts.
    EXPECT_THAT(pairing_uri("x", "Ann's PC & Co", 65535, std::vector<std::string>{"a,b"}, {}, {}),
                ::testing::StartsWith("qorvex://pair?v=1&id=x&n=Ann%27s%20PC%20%26%20Co&p=65535&h=a%2Cb&f="));
}

TEST(TabletNames, ListsEachNameOnceWithUnnamedAsATablet) {
    std::vector<std::string> names;
    // Names match exactly, so "pad" and "Pad " count as new. An empty name becomes "A tablet",
    // which is itself listed only once.
    for (const char* device : {"Pad", "", "Pad", "", "pad", "Pad "}) add_tablet_name(names, device);
    EXPECT_THAT(names, ElementsAre("Pad", "A tablet", "pad", "Pad "));
}

TEST(DisplayText, ReplacesWhatIsNotUnicode) {
    EXPECT_EQ(display_path("/home/ann/.local/share/velket"), "/home/ann/.local/share/velket");
    EXPECT_EQ(display_path(test::utf8_path("/tmp/Büro")), "/tmp/Büro");

    EXPECT_EQ(utf16_to_utf8_lossy(u"C:\\Users\\Ann\\AppData"), "C:\\Users\\Ann\\AppData");
    EXPECT_EQ(utf16_to_utf8_lossy(u"\u00e9\U0001F600"), "\u00e9\U0001F600");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D};
    // Each unpaired surrogate becomes its own U+FFFD: the first high one, the lone low one and the
    // high one cut off at the end.
    EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(lone, 5)), "a\uFFFDb\uFFFD\uFFFD");
}

}  // namespace qorvex::lib
