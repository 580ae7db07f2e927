#include "common/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace qorvex::strict_json_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether `n` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view n) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n.size() && is_digit(n[i])) ++i;
        return i > from;
    };
    if (i < n.size() && n[i] == '-') ++i;
    if (i < n.size() && n[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n.size() && n[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        ++i;
        if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == n.size();
}

// Whether a JSON number is too large in magnitude for a double. Numbers too
// close to zero are no concern: they become 0 or a subnormal, which the
// parser takes.
bool beyond_double(std::string_view n) {
    const auto e_at = n.find_first_of("eE");
    const std::string_view mantissa = n.substr(0, e_at);
    const auto first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;  // zero, whatever its exponent

    // The power of ten of the first significant digit.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    constexpr long long kCap = 1'000'000'000'000LL;
    long long power =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    power = std::min(power, kCap);
    if (e_at != std::string_view::npos) {
        std::string_view exponent = n.substr(e_at + 1);
        const bool negative = exponent.starts_with('-');
        if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
        long long value = 0;
        for (char c : exponent) value = std::min(value * 10 + (c - '0'), kCap);
        power += negative ? -value : value;
    }
    if (power != 308) return power > 308;
    // On the edge (DBL_MAX is 1.797...e308) the exact conversion decides.
    double value = 0;
    return std::from_chars(n.data(), n.data() + n.size(), value).ec == std::errc::result_out_of_range;
}

}  // namespace

std::optional<std::string_view> prepare(std::string_view text, std::string& storage) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    // Outside strings, every maximal run of number characters is what the
    // parser's lexer takes as one number token when the run is a number at all.
    bool rewritten = false;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            in_string = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (!is_number_char(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_number_char(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        if (is_json_number(run) && beyond_double(run)) {
            if (!rewritten) storage.reserve(text.size());
            rewritten = true;
            storage.append(text.substr(copied, i - copied));
            storage.append(run.starts_with('-') ? "-1.7976931348623157e308" : "1.7976931348623157e308");
            copied = end;
        }
        i = end;
    }
    if (!rewritten) return text;
    storage.append(text.substr(copied));
    return std::string_view(storage);
}

}  // namespace qorvex::strict_json_detail
