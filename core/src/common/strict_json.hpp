#pragma once
// Strict reading of JSON texts from outside (tablet lines, settings.json,
// identity.json) through nlohmann/json's SAX interface. The handler decides
// what the text may hold; this guard covers what nlohmann's reader gets
// wrong for all of them:
// - a byte-order mark in front is refused (nlohmann skips it; it is no white
//   space);
// - a NUL byte anywhere is refused (nlohmann takes it for the end of the
//   input, so `{"port":1}\0junk` would pass as a whole text);
// - a number beyond the range of a double, which nlohmann refuses outright
//   ("number overflow"), reaches the handler as number_float with the largest
//   finite double of its sign: a handler that skips a member whatever its
//   value skips such a number too, and one that wants an integer still sees
//   a float.
// Include only where a text is parsed: nlohmann's header is heavy.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qorvex {

namespace strict_json_detail {

// The text to hand to the parser: `text` itself, or a copy in `storage` with
// its out-of-range numbers clamped. None when the text is refused outright.
std::optional<std::string_view> prepare(std::string_view text, std::string& storage);

}  // namespace strict_json_detail

// Parses `text` as exactly one JSON value (white space around it only)
// through `sax`. False when the guard refuses the text, the parser or the
// handler stops, or memory runs out.
template <class Sax>
bool parse_strict_json(std::string_view text, Sax& sax) {
    try {
        std::string storage;
        const auto prepared = strict_json_detail::prepare(text, storage);
        if (!prepared) return false;
        return nlohmann::json::sax_parse(prepared->begin(), prepared->end(), &sax, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qorvex
