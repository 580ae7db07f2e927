#include "config/settings.hpp"

#include <cstdint>
#include <fstream>
#include <set>
#include <span>
#include <system_error>

#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "lib/identity_files.hpp"

namespace qorvex::config {

namespace {

constexpr std::string_view kDefaultText =
    "{\n"
    "  \"port\": 2943,\n"
    "  \"game_port\": 2942,\n"
    "  \"name\": \"\",\n"
    "  \"watch_pips\": true\n"
    "}";

enum class Field { Port, GamePort, Name, WatchPips, Unknown };

Field field_of(std::string_view key) {
    if (key == "port") return Field::Port;
    if (key == "game_port") return Field::GamePort;
    if (key == "name") return Field::Name;
    if (key == "watch_pips") return Field::WatchPips;
    return Field::Unknown;
}

// Strict reading through nlohmann's SAX events: it reports integers apart
// from floats and hands over every key, so duplicates are seen. Any event
// that breaks a rule returns false, which stops the parse.
class SettingsReader {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Settings settings;

    bool null() {
        return scalar([](Field) { return false; });
    }
    bool boolean(bool v) {
        return scalar([&](Field f) {
            if (f != Field::WatchPips) return false;
            settings.watch_pips = v;
            return true;
        });
    }
    // Only negative numbers arrive here ("-0" included): a signed port is no port.
    bool number_integer(number_integer_t) {
        return scalar([](Field) { return false; });
    }
    bool number_unsigned(number_unsigned_t v) {
        return scalar([&](Field f) {
            if ((f != Field::Port && f != Field::GamePort) || v > 65535) return false;
            (f == Field::Port ? settings.port : settings.game_port) = static_cast<std::uint16_t>(v);
            return true;
        });
    }
    // Fractions, exponents and integers too large for 64 bits.
    bool number_float(number_float_t, const string_t&) {
        return scalar([](Field) { return false; });
    }
    bool string(string_t& v) {
        return scalar([&](Field f) {
            if (f != Field::Name) return false;
            settings.name = std::move(v);
            return true;
        });
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (depth_ == 0) top_ = Top::Object;
        return open_container();
    }
    bool key(string_t& k) {
        if (depth_ != 1) return true;  // inside a skipped value
        if (!seen_keys_.insert(k).second) return false;
        key_field_ = field_of(k);
        return true;
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t) {
        if (depth_ == 0) top_ = Top::Array;
        return open_container();
    }
    bool end_array() { return close_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Top { None, Object, Array };

    // The field that a value at depth 1 is for. Array elements past the
    // fourth have no field, and an array has no unknown ones.
    Field current_field() const {
        if (top_ == Top::Object) return key_field_;
        switch (index_) {
            case 0: return Field::Port;
            case 1: return Field::GamePort;
            case 2: return Field::Name;
            case 3: return Field::WatchPips;
            default: return Field::Unknown;
        }
    }

    // Whether a value may stand at depth 1 for the current field: only a
    // skipped one (an unknown key) may be of any kind.
    bool value_allowed(bool container) const {
        if (top_ == Top::Array && index_ >= 4) return false;
        return !container || current_field() == Field::Unknown;
    }

    template <typename Apply>
    bool scalar(Apply apply) {
        if (depth_ == 0) return false;  // a bare scalar at the top
        if (depth_ > 1) return true;    // inside a skipped value
        if (!value_allowed(false)) return false;
        const Field f = current_field();
        if (f != Field::Unknown && !apply(f)) return false;
        after_value();
        return true;
    }

    bool open_container() {
        if (depth_ == 1 && !value_allowed(true)) return false;
        ++depth_;
        return true;
    }

    bool close_container() {
        --depth_;
        after_value();
        return true;
    }

    // A value at depth 1 has ended.
    void after_value() {
        if (depth_ == 1 && top_ == Top::Array) ++index_;
    }

private:
    Top top_ = Top::None;
    int depth_ = 0;
    std::size_t index_ = 0;
    Field key_field_ = Field::Unknown;
    std::set<std::string> seen_keys_;
};

}  // namespace

std::string_view default_settings_text() { return kDefaultText; }

std::optional<Settings> parse_settings(std::string_view text) {
    SettingsReader reader;
    if (!parse_strict_json(text, reader)) return std::nullopt;
    return reader.settings;
}

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    std::error_code ec;
    // Opening a folder for reading succeeds on some systems; it still is no file.
    if (std::filesystem::is_directory(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace

Settings load_settings(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / "settings.json";
    std::optional<std::string> text = read_text_file(file);
    if (!text || !is_valid_utf8(*text)) {
        // Owner-only like the other files of the data folder. A failed write
        // changes nothing: the defaults serve all the same.
        (void)lib::write_private_file(
            file, std::span(reinterpret_cast<const std::uint8_t*>(kDefaultText.data()), kDefaultText.size()));
        return Settings{};
    }
    restrict_settings_file(file);
    return parse_settings(*text).value_or(Settings{});
}

Settings peek_settings(const std::filesystem::path& data_dir) {
    std::optional<std::string> text = read_text_file(data_dir / "settings.json");
    if (!text || !is_valid_utf8(*text)) return Settings{};
    return parse_settings(*text).value_or(Settings{});
}

}  // namespace qorvex::config
