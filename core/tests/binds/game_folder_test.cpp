/*
 * Checks how a game folder is derived from an executable path, and where the keybind file lies
 * below that folder. The table feeds in mixed separators, doubled separators, a dot segment, drive
 * roots, UNC shares and POSIX paths. A folder is expected only when the executable sits directly
 * inside a folder named Bin64, in any letter case.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "binds/game_folder.hpp"

namespace qorvex::binds {
namespace {

TEST(GameFolder, FromExecutablePath) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(C:\Games\Example\Bin64\StarCitizen.exe)", R"(C:\Games\Example)"},
        {R"(C:\G\BIN64\StarCitizen.exe)", R"(C:\G)"},
        {R"(C:\G\bin64\StarCitizen.exe)", R"(C:\G)"},
        {"C:/G/Bin64/StarCitizen.exe", "C:/G"},
        {R"(C:\G/Bin64\StarCitizen.exe)", R"(C:\G)"},
        {R"(C:\G\\Bin64\\StarCitizen.exe)", R"(C:\G)"},
        {R"(C:\G\.\Bin64\StarCitizen.exe)", R"(C:\G)"},
        {R"(C:\Bin64\StarCitizen.exe)", R"(C:\)"},
        {R"(\\server\share\G\Bin64\StarCitizen.exe)", R"(\\server\share\G)"},
        {"/opt/game/Bin64/StarCitizen.exe", "/opt/game"},
        // Only the folder right above the executable is looked at.
        {R"(C:\G\bin64\sub\StarCitizen.exe)", std::nullopt},
        {R"(C:\G\StarCitizen.exe)", std::nullopt},
        {R"(C:\G\bin32\StarCitizen.exe)", std::nullopt},
        {R"(C:\G\bin640\StarCitizen.exe)", std::nullopt},
        {"StarCitizen.exe", std::nullopt},
        {R"(Bin64\StarCitizen.exe)", std::nullopt},
        {R"(C:\Bin64)", std::nullopt},
        {R"(C:\)", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing native() strings checks the exact spelling of the result, and streaming exe names
    // the failing case.
    for (const auto& [exe, folder] : cases) {
        auto found = game_folder_from_exe(exe);
        ASSERT_EQ(found.has_value(), folder.has_value()) << exe;
        if (folder) {
            EXPECT_EQ(found->native(), std::filesystem::path(*folder).native()) << exe;
        }
    }
}

TEST(GameFolder, KeybindFileBelowTheFolder) {
    const std::filesystem::path folder = "game";
    // The keybind file lies five levels below the folder: user, client, 0, Profiles, default.
    EXPECT_EQ(keybind_file_path(folder), folder / "user" / "client" / "0" / "Profiles" / "default" / "actionmaps.xml");
}

}  // namespace
}  // namespace qorvex::binds
