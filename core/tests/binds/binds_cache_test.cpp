#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "binds/binds_cache.hpp"
#include "binds/game_folder.hpp"
#include "common/log.hpp"

namespace qorvex::binds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string actions(std::initializer_list<std::pair<const char*, const char*>> binds) {
    std::string xml = "<ActionMaps><actionmap name=\"m\">";
    for (auto [name, input] : binds) {
        xml += std::string("<action name=\"") + name + "\"><rebind input=\"" + input + "\"/></action>";
    }
    return xml + "</actionmap></ActionMaps>";
}

class BindsCacheTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velket-binds-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
        game_a_ = root_ / "A";
        game_b_ = root_ / "B";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Writes the keybind file of a game folder and gives it a fixed time, so
    // that two writes within one clock tick still differ when they should.
    void write(const fs::path& folder, const std::string& content, fs::file_time_type::duration age) {
        const auto path = keybind_file_path(folder);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        fs::last_write_time(path, epoch_ + age);
    }

    std::vector<std::string> lines() const { return capture_.lines("qorvex_core::binds"); }
    std::string line(std::size_t count, const fs::path& folder) const {
        return "binds: " + std::to_string(count) + " changed actions from " + keybind_file_path(folder).string();
    }

    fs::path root_;
    fs::path game_a_;
    fs::path game_b_;
    const fs::file_time_type epoch_ = fs::file_time_type::clock::now() - 24h;
    log::Capture capture_;
    BindsCache cache_;
};

TEST_F(BindsCacheTest, NoGameFolderMeansNoBinds) {
    EXPECT_TRUE(read_actionmaps(cache_, std::nullopt).empty());
    EXPECT_EQ(cache_.folder, std::nullopt);
    EXPECT_TRUE(lines().empty());
}

TEST_F(BindsCacheTest, ReadsOnceAndAgainOnlyWhenTheFileTimeChanges) {
    write(game_a_, actions({{"v_a", "kb1_a"}, {"v_b", "kb1_b"}}), 1s);
    EXPECT_EQ(read_actionmaps(cache_, game_a_).size(), 2u);
    EXPECT_EQ(lines(), std::vector{line(2, game_a_)});

    // New content with the same time is not seen: the refresh reads nothing and logs nothing.
    write(game_a_, actions({{"v_c", "kb1_c"}}), 1s);
    const auto& same = read_actionmaps(cache_, game_a_);
    EXPECT_EQ(find_bind(same, "v_a"), (BindEntry{"a", 1}));
    EXPECT_EQ(lines().size(), 1u);

    // A new time brings the new content, replacing the old map whole.
    write(game_a_, actions({{"v_c", "kb1_c"}}), 2s);
    const auto& fresh = read_actionmaps(cache_, game_a_);
    EXPECT_EQ(fresh, (BindsMap{{"v_c", BindEntry{"c", 1}}}));
    EXPECT_EQ(lines(), (std::vector{line(2, game_a_), line(1, game_a_)}));
}

TEST_F(BindsCacheTest, MissingFileIsReadOnTheRefreshAfterItAppears) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_actionmaps(cache_, game_a_).empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(cache_.modified, std::nullopt);

    write(game_a_, actions({{"v_a", "kb1_a"}}), 1s);
    EXPECT_EQ(read_actionmaps(cache_, game_a_).size(), 1u);
    EXPECT_EQ(lines(), std::vector{line(1, game_a_)});

    // Deleted after it was read: one re-read that finds nothing, then quiet.
    fs::remove(keybind_file_path(game_a_));
    EXPECT_TRUE(read_actionmaps(cache_, game_a_).empty());
    EXPECT_TRUE(read_actionmaps(cache_, game_a_).empty());
    EXPECT_EQ(lines(), (std::vector{line(1, game_a_), line(0, game_a_)}));
}

TEST_F(BindsCacheTest, ANewFolderEmptiesTheMapAndReadsItsOwnFileAtOnce) {
    write(game_a_, actions({{"v_a", "kb1_a"}}), 1s);
    write(game_b_, actions({{"v_b", "kb1_b"}}), 1s);  // same time as A's file on purpose
    EXPECT_EQ(read_actionmaps(cache_, game_a_).size(), 1u);

    const auto& b = read_actionmaps(cache_, game_b_);
    EXPECT_EQ(b, (BindsMap{{"v_b", BindEntry{"b", 1}}}));

    // The game stops and starts again: emptied at once, read again on return.
    EXPECT_TRUE(read_actionmaps(cache_, std::nullopt).empty());
    EXPECT_EQ(cache_.modified, std::nullopt);
    EXPECT_EQ(read_actionmaps(cache_, game_b_).size(), 1u);
    EXPECT_EQ(lines(), (std::vector{line(1, game_a_), line(1, game_b_), line(1, game_b_)}));

    // A folder without a file drops the binds of the one before.
    EXPECT_TRUE(read_actionmaps(cache_, root_ / "C").empty());
}

TEST_F(BindsCacheTest, UnreadableOrBrokenFiles) {
    // A folder where the file should be: its time is found, its content is not.
    fs::create_directories(keybind_file_path(game_a_));
    EXPECT_TRUE(read_actionmaps(cache_, game_a_).empty());
    EXPECT_TRUE(read_actionmaps(cache_, game_a_).empty());
    EXPECT_EQ(lines(), std::vector{line(0, game_a_)});

    // Cut off in the middle: the actions completed before the cut count.
    write(game_b_, actions({{"v_a", "kb1_a"}, {"v_b", "kb1_b"}}).substr(0, 120), 1s);
    const auto& partial = read_actionmaps(cache_, game_b_);
    EXPECT_EQ(partial, (BindsMap{{"v_a", BindEntry{"a", 1}}}));
    EXPECT_EQ(lines().back(), line(1, game_b_));
}

}  // namespace
}  // namespace qorvex::binds
