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

}  // namespace
}  // namespace qorvex::config
