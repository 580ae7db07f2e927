/*
 * Tests the settings format and loader. parse_settings accepts only strict JSON: an object with
 * the known keys, or a positional array of up to four items, and refuses all other text.
 * load_settings reads settings.json from a data folder. When the file is missing or not UTF-8 it
 * writes the defaults; when the file is readable but invalid it leaves it untouched and returns
 * the defaults. The DataDir fixture gives each test its own folder under the temp directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/utf8.hpp"
#include "config/settings.hpp"

namespace qorvex::config {

namespace {

namespace fs = std::filesystem;

// These are the exact bytes default_settings_text() returns and load_settings writes, six lines
// with no final newline.
const std::string kDefaults =
    "{\n  \"port\": 2943,\n  \"game_port\": 2942,\n  \"name\": \"\",\n  \"watch_pips\": true\n}";

// The argument order follows the fields and the positional array: port, game_port, name,
// watch_pips.
Settings with(std::uint16_t port, std::uint16_t game_port, std::string name, bool pips) {
    return Settings{port, game_port, std::move(name), pips};
}

class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random_device draws make the folder name unlikely to collide with another run.
        dir_ = fs::temp_directory_path() / ("velket-settings-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    fs::path file() const { return dir_ / "settings.json"; }
    // Binary mode writes NUL and non-UTF-8 bytes verbatim, with no newline translation.
    void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

}  // namespace

TEST(SettingsText, DefaultsAreTheSixLinesAndParseBackToTheDefaults) {
    EXPECT_EQ(default_settings_text(), kDefaults);
    EXPECT_EQ(parse_settings(default_settings_text()), Settings{});
    EXPECT_EQ(Settings{}, with(2943, 2942, "", true));
}

// A shorter array fills leading fields and keeps the defaults for the rest. Inside skipped unknown
// values, duplicate keys and numbers beyond a double are tolerated; at the top level both are
// refused.
TEST(SettingsText, AcceptsTheFileRules) {
    const std::pair<const char*, Settings> cases[] = {
        {"{}", Settings{}},
        {"[]", Settings{}},
        {"{\"port\": 3000}", with(3000, 2942, "", true)},
        {"[3000, 3001]", with(3000, 3001, "", true)},
        {"[0, 65535, \"Rig\", false]", with(0, 65535, "Rig", false)},
        {"{\"watch_pips\": false, \"name\": \"Desk \\u00e9\", \"game_port\": 1, \"port\": 0}",
         with(0, 1, "Desk \xC3\xA9", false)},
        // unknown keys are skipped with whatever value they hold
        {"{\"extra\": [1, {\"a\": [null, 1.5, -3]}], \"port\": 3000}", with(3000, 2942, "", true)},
        {"{\"extra\": {\"dup\": 1, \"dup\": 2}, \"more\": null}", Settings{}},
        // numbers beyond the range of a double are skipped like any other value
        {"{\"extra\": 1e400, \"port\": 3000}", with(3000, 2942, "", true)},
        {"{\"extra\": [-1E+400, {\"a\": 1e999999999999999999999}], \"port\": 3000}", with(3000, 2942, "", true)},
        {" \t\r\n{\"port\": 7}\r\n\t ", with(7, 2942, "", true)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_settings(text), expected) << text;
    }
}

// A port must be a plain integer literal from 0 to 65535, so 3000.0, 3e3, -0, +1, 030 and 65536
// all fail. Arrays with a fifth item or a wrong type fail, as does a lone surrogate escape. The
// NUL cases pass explicit lengths so the bytes after the NUL stay in the string.
TEST(SettingsText, RefusesEverythingElse) {
    const std::string cases[] = {
        "",
        "   ",
        "\xEF\xBB\xBF{}",  // byte-order mark
        "{\"port\": 70000, \"name\": \"ok\"}",
        "{\"port\": 65536}",
        "{\"port\": 1, \"port\": 1}",
        "{\"x\": 1, \"x\": 2}",
        "{\"port\": \"3000\"}",
        "{\"watch_pips\": 1}",
        "{\"name\": null}",
        "{\"port\": null}",
        "{\"port\": 3000.0}",
        "{\"port\": 3e3}",
        "{\"port\": -1}",
        "{\"port\": -0}",
        "{\"port\": +1}",
        "{\"port\": 030}",
        "{\"port\": 18446744073709551616}",
        "{\"name\": [\"a\"]}",
        "{\"port\": {}}",
        "[1, 2, \"n\", true, 5]",
        "[1, 2, \"n\", true, []]",
        "[\"3000\"]",
        "[1, 2, 3]",
        "3000",
        "\"text\"",
        "true",
        "null",
        "{} {}",
        "{}x",
        "{\"port\": 1,}",
        "{\"port\": 1} // note",
        "{'port': 1}",
        "{\"name\": \"\\ud800\"}",
        "{\"port\": 1e400}",
        "{\"watch_pips\": -1e400}",
        std::string("{\"port\": 39451}\0junk", 20),
        std::string("{\"port\": 39451}\0", 16),
        std::string("\0{\"port\": 39451}", 16),
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse_settings(text), std::nullopt) << text;
    }
}

TEST(SettingsText, DeeplyNestedSkippedValueIsReadWithoutRecursion) {
    // 100000 nested brackets would exhaust the stack of a recursive skipper; getting port 9 back
    // shows parsing continued past them.
    const std::string deep = "{\"extra\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"port\": 9}";
    EXPECT_EQ(parse_settings(deep), with(9, 2942, "", true));
}

TEST(SettingsText, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // Overlong forms, surrogates, code points past the Unicode limit, a cut-off sequence, a lone
    // continuation byte and an F5 lead byte are all refused.
    for (const char* bad : {"\xFF\xFE{", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80",
                            "\xF5\x80\x80\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
    }
}

TEST_F(DataDir, MissingFileIsCreatedWithTheDefaults) {
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_EQ(read(), kDefaults);
}

// Valid UTF-8 that is not valid settings, even an empty file or one with a byte-order mark, yields
// the defaults, and the file is left byte for byte as written.
TEST_F(DataDir, ReadableFilesAreNeverRewritten) {
    const std::pair<std::string, Settings> cases[] = {
        {"", Settings{}},
        {"{}", Settings{}},
        {"[]", Settings{}},
        {"{\"port\": 3000}", with(3000, 2942, "", true)},
        {"{\"port\": 70000, \"name\": \"Rig\"}", Settings{}},
        {"{\"port\": 1, \"port\": 2}", Settings{}},
        {"\xEF\xBB\xBF{\"port\": 3000}", Settings{}},
        // a NUL byte does not end the file early: what follows it makes it invalid
        {std::string("{\"port\":39451}\0junk", 19), Settings{}},
        {"{\"big\": 1e400, \"port\": 3000}", with(3000, 2942, "", true)},
    };
    for (const auto& [text, expected] : cases) {
        write(text);
        EXPECT_EQ(load_settings(dir_), expected) << text;
        EXPECT_EQ(read(), text);
    }
}

TEST_F(DataDir, FileThatIsNotUtf8IsOverwritten) {
    // The explicit length 8 keeps the embedded NUL bytes of this UTF-16 text.
    write(std::string("\xFF\xFE{\0\"\0}\0", 8));  // UTF-16 with its mark
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_EQ(read(), kDefaults);

    write("{\"port\": 3000, \"name\": \"Caf\xE9\"}");  // Latin-1
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_EQ(read(), kDefaults);
}

// A folder at the file's path gives the defaults without an error and is left in place.
TEST_F(DataDir, FolderNamedSettingsJsonGivesTheDefaultsQuietly) {
    fs::create_directory(file());
    EXPECT_EQ(load_settings(dir_), Settings{});
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(DataDir, MissingDataFolderGivesTheDefaults) {
    // The missing data folder is not created.
    EXPECT_EQ(load_settings(dir_ / "absent"), Settings{});
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace qorvex::config
