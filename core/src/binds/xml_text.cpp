/*
 * Prepares actionmaps.xml bytes for expat and decodes attribute values straight from a start tag's
 * raw bytes. resolve_reference recognises one reference at the start of a text. readable_copy uses
 * it to leave resolvable references as they are, and overwrites each other '&' and each bad UTF-8
 * step with '_' in place. attribute_value finds the raw value with raw_attribute, checks it for
 * UTF-8 and resolves each reference, giving none at the first that fails.
 */
#include "binds/xml_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace qorvex::binds {

namespace {

// XML's Char production: what a character reference may name.
bool is_xml_char(char32_t c) {
    // Surrogates D800 to DFFF, FFFE and FFFF are left out, so "&#xD800;" does not resolve.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Letters count only in hex, so in "&#1a;" the decimal digits stop at 'a', no ';' follows, and the
// reference fails.
int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The raw bytes between the quotes of the first attribute named `name`. The
// tag was accepted by expat, so its structure can be taken as it comes.
std::optional<std::string_view> raw_attribute(std::string_view tag, std::string_view name) {
    // Skips the element name, e.g. "<rebind".
    std::size_t i = 1;  // past '<'
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
    for (;;) {
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') return std::nullopt;
        const std::size_t name_start = i;
        while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
        const std::string_view attribute = tag.substr(name_start, i - name_start);
        while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
        if (i >= tag.size()) return std::nullopt;
        const char quote = tag[i++];
        // Expat accepted the tag, so the value holds no quote of its own kind and the first match
        // closes it.
        const std::size_t end = tag.find(quote, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (attribute == name) return tag.substr(i, end - i);
        i = end + 1;
    }
}

}  // namespace

std::optional<XmlReference> resolve_reference(std::string_view text) {
    if (!text.starts_with('&')) return std::nullopt;
    if (text.starts_with("&#")) {
        // Only a lower-case 'x' marks hex; "&#X41;" is read as decimal and fails at 'X'.
        const bool hex = text.starts_with("&#x");
        std::size_t i = hex ? 3 : 2;
        const std::size_t first_digit = i;
        char32_t value = 0;
        for (; i < text.size(); ++i) {
            const int digit = digit_value(text[i], hex);
            if (digit < 0) break;
            // Saturates past U+10FFFF, which no character reaches.
            value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
        }
        // "&#65;" stops at ';' with i 4 and value 65, giving length 5; "&#;", a missing ';' and
        // "&#0;" all give none.
        if (i == first_digit || i >= text.size() || text[i] != ';' || !is_xml_char(value)) return std::nullopt;
        return XmlReference{value, i + 1};
    }
    static constexpr std::array<std::pair<std::string_view, char32_t>, 5> kPredefined{{
        {"&lt;", '<'},
        {"&gt;", '>'},
        {"&amp;", '&'},
        {"&apos;", '\''},
        {"&quot;", '"'},
    }};
    for (const auto& [entity, scalar] : kPredefined) {
        if (text.starts_with(entity)) return XmlReference{scalar, entity.size()};
    }
    return std::nullopt;
}

std::string readable_copy(std::string_view xml) {
    std::string copy(xml);
    for (std::size_t i = 0; i < xml.size();) {
        if (xml[i] == '&') {
            // The whole reference is skipped, so its '#', digits and ';' stay unchanged.
            if (auto reference = resolve_reference(xml.substr(i))) {
                i += reference->length;
            } else {
                // Only the '&' changes: "&foo;" becomes "_foo;".
                copy[i++] = '_';
            }
            continue;
        }
        if (static_cast<unsigned char>(xml[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = next_scalar(xml.substr(i));
        // Only the first byte of a bad step becomes '_'; the walk still moves on by the step's
        // size.
        if (!step.scalar) copy[i] = '_';
        i += step.size;
    }
    return copy;
}

std::optional<std::string> attribute_value(std::string_view start_tag, std::string_view name) {
    const auto raw = raw_attribute(start_tag, name);
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    std::string value;
    value.reserve(raw->size());
    for (std::size_t i = 0; i < raw->size();) {
        if ((*raw)[i] != '&') {
            // Bytes are copied as they stand; no white space inside the value is normalised.
            value += (*raw)[i++];
            continue;
        }
        const auto reference = resolve_reference(raw->substr(i));
        // One unresolvable reference makes the whole value missing, not just that part.
        if (!reference) return std::nullopt;
        append_utf8(value, reference->scalar);
        i += reference->length;
    }
    return value;
}

}  // namespace qorvex::binds
