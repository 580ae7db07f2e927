// Costs of the press path's key work: parsing a bind text, and reading the
// player's keybinds (a full read of a realistic file, and the once-a-second
// refresh that finds the file unchanged).

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "binds/binds_cache.hpp"
#include "binds/game_folder.hpp"
#include "common/log.hpp"
#include "keys/bind_text.hpp"
#include "keys/key_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorvex;

// Cycles through five texts that mix case, spacing, device prefixes and modifier counts, so no
// single input dominates the figure.
void BM_ParseCombo(benchmark::State& state) {
    const char* texts[] = {"kb1_lalt+f5", "LAlt + F5", "mo1_mouse4", "lctrl+lshift+np_add", "rctrl+mwheel_down"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto keys = keys::parse_combo(texts[i++ % std::size(texts)]);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_ParseCombo);

void BM_DisplayCombo(benchmark::State& state) {
    for (auto _ : state) {
        auto text = keys::display_combo("kb1_lalt+f5");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DisplayCombo);

// The copy is made inside the loop so every sort starts from the same order; its cost is timed
// along with the sort.
void BM_SortModifierKeys(benchmark::State& state) {
    const auto modifiers = keys::modifier_keys();
    for (auto _ : state) {
        auto sorted = modifiers;
        keys::sort_keys(sorted);
        benchmark::DoNotOptimize(sorted);
    }
}
BENCHMARK(BM_SortModifierKeys);

// An actionmaps.xml shaped like the game's: a header, then action maps of
// about 25 actions each, most rebound on the keyboard, some on a joystick
// first, some with a tap count, some cleared.
std::string realistic_actionmaps(int actions) {
    // The fixed seed makes every run, and both read benchmarks, see the same XML.
    std::mt19937 random(7);
    const char* keys[] = {"f5", "lalt+f5", "lshift+np_add", "rctrl+up", "mouse4", "b", "lctrl+mwheel_up"};
    // Starts with a UTF-8 byte order mark, then a header, devices, options and an empty modifiers
    // element before the action maps.
    std::string xml =
        "\xef\xbb\xbf<ActionMaps version=\"1\" optionsVersion=\"2\" rebindVersion=\"2\" profileName=\"default\">\n"
        " <CustomisationUIHeader label=\"default\" description=\"\" image=\"\">\n"
        "  <devices>\n   <keyboard instance=\"1\"/>\n   <mouse instance=\"1\"/>\n   <joystick instance=\"1\"/>\n"
        "  </devices>\n </CustomisationUIHeader>\n"
        " <options type=\"keyboard\" instance=\"1\" Product=\"Keyboard  {6F1D2B61-D5A0-11CF-BFC7-444553540000}\"/>\n"
        " <modifiers />\n";
    for (int i = 0; i < actions; ++i) {
        // Every 25 actions the open map is closed (except before the first) and `map_N` is opened.
        // At i = 50, for example, `map_1` is closed and `map_2` is opened; the last map is closed
        // in the return.
        if (i % 25 == 0) {
            if (i > 0) xml += " </actionmap>\n";
            xml += " <actionmap name=\"map_" + std::to_string(i / 25) + "\">\n";
        }
        xml += "  <action name=\"v_action_" + std::to_string(i) + "\">\n";
        // Roll 0 adds a joystick rebind ahead of the keyboard one. Roll 1 writes a keyboard rebind
        // whose key is a single space, standing for a cleared bind. Roll 2 adds a tap count, and
        // every other roll gets a plain keyboard key chosen by a second `random()` draw.
        const auto roll = random() % 10;
        if (roll == 0) xml += "   <rebind input=\"js1_button" + std::to_string(i % 32) + "\"/>\n";
        if (roll == 1) {
            xml += "   <rebind input=\"kb1_ \"/>\n";
        } else {
            xml += std::string("   <rebind input=\"kb1_") + keys[random() % std::size(keys)] + "\"" +
                   (roll == 2 ? " multiTap=\"2\"" : "") + "/>\n";
        }
        xml += "  </action>\n";
    }
    return xml + " </actionmap>\n</ActionMaps>\n";
}

// Owns a throwaway game folder: it writes the generated file where `keybind_file_path` expects it,
// records its size for the byte rate, and removes the whole folder on destruction, ignoring
// errors.
class GameFolder {
public:
    explicit GameFolder(int actions) {
        path_ = fs::temp_directory_path() / ("velket-bench-" + std::to_string(std::random_device{}()));
        const auto file = binds::keybind_file_path(path_);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << realistic_actionmaps(actions);
        size_ = fs::file_size(file);
    }
    ~GameFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::uintmax_t size() const { return size_; }

private:
    fs::path path_;
    std::uintmax_t size_ = 0;
};

// Parses from memory with no file access, so the difference from the full read shows the file and
// cache overhead.
void BM_ParseActionmaps(benchmark::State& state) {
    const auto xml = realistic_actionmaps(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto map = binds::parse_actionmaps(xml);
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ParseActionmaps)->Arg(1000);

void BM_ReadActionmapsFull(benchmark::State& state) {
    // Logging to stderr is turned off so log output stays out of the timed loop.
    log::set_stderr(false);
    GameFolder game(static_cast<int>(state.range(0)));
    const std::optional<fs::path> folder = game.path();
    for (auto _ : state) {
        // A new cache each iteration makes every call a full read of the file.
        binds::BindsCache cache;
        benchmark::DoNotOptimize(binds::read_actionmaps(cache, folder).size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * game.size()));
}
BENCHMARK(BM_ReadActionmapsFull)->Arg(1000);

void BM_ReadActionmapsUnchanged(benchmark::State& state) {
    log::set_stderr(false);
    GameFolder game(static_cast<int>(state.range(0)));
    const std::optional<fs::path> folder = game.path();
    binds::BindsCache cache;
    // This untimed first read fills the cache, so every timed call afterwards finds the file
    // unchanged.
    binds::read_actionmaps(cache, folder);
    for (auto _ : state) {
        benchmark::DoNotOptimize(binds::read_actionmaps(cache, folder).size());
    }
}
BENCHMARK(BM_ReadActionmapsUnchanged)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
