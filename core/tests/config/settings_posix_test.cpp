// The settings file's mode, which only POSIX systems have.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::config {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFileMode, DefaultsAreWrittenForTheOwnerOnly) {
    const mode_t old_umask = ::umask(022);
    test::TempDir dir;
    load_settings(dir.path());
    // Replacing a file that is not UTF-8 also narrows it.
    fs::create_directory(dir / "b");
    std::ofstream(dir / "b" / "settings.json", std::ios::binary) << "\xFF";
    fs::permissions(dir / "b" / "settings.json", fs::perms(0644));
    load_settings(dir / "b");
    ::umask(old_umask);
    for (const fs::path& file : {dir / "settings.json", dir / "b" / "settings.json"}) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
}

// A file the player wrote, or left by an older version, readable by others:
// narrowed at start whether its contents are valid or not, and read as
// before. A link in its place is read through but its target keeps its mode.
TEST(SettingsFileMode, AnExistingFileIsNarrowedButNotThroughALink) {
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    struct Case {
        const char* text;
        Settings expected;
    };
    const Case cases[] = {
        {R"({"port": 3000})", Settings{3000, 2942, "", true}},
        {R"({"port": 70000})", Settings{}},
        {"", Settings{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        std::ofstream(dir / "settings.json", std::ios::binary) << c.text;
        fs::permissions(dir / "settings.json", fs::perms(0644));
        EXPECT_EQ(load_settings(dir.path()), c.expected);
        EXPECT_EQ(mode(dir / "settings.json"), fs::perms(0600));
        std::ifstream in(dir / "settings.json", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }

    test::TempDir dir;
    fs::create_directory(dir / "data");
    std::ofstream(dir / "theirs.json", std::ios::binary) << R"({"port": 3001})";
    fs::permissions(dir / "theirs.json", fs::perms(0644));
    fs::create_symlink(dir / "theirs.json", dir / "data" / "settings.json");
    EXPECT_EQ(load_settings(dir / "data").port, 3001);
    EXPECT_EQ(mode(dir / "theirs.json"), fs::perms(0644));
}

}  // namespace
}  // namespace qorvex::config
