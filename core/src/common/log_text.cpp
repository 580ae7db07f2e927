/*
 * Escapes log text by walking it one UTF-8 scalar at a time with next_scalar, passing ordinary
 * scalars through as their own bytes and writing the rest as escapes.
 */
#include "common/log_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace qorvex::log {

namespace {

bool needs_escape(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
    if (c == 0x2028 || c == 0x2029) return true;             // line and paragraph separators
    if (c >= 0x202A && c <= 0x202E) return true;             // bidirectional embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;             // bidirectional isolates
    return false;
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Step step = next_scalar(text);
        // Only the first byte is written as \xHH; how far the loop then advances is step.size from
        // next_scalar.
        if (!step.scalar) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
        } else if (*step.scalar == U'\\') {
            out += "\\\\";
        } else if (*step.scalar == U'\t') {
            out += "\\t";
        } else if (*step.scalar == U'\n') {
            out += "\\n";
        } else if (*step.scalar == U'\r') {
            out += "\\r";
        } else if (needs_escape(*step.scalar)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*step.scalar));
        } else {
            // Copies the scalar's original bytes instead of encoding it again.
            out.append(text.substr(0, step.size));
        }
        text.remove_prefix(step.size);
    }
    return out;
}

}  // namespace qorvex::log
