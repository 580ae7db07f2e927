#include "binds/actionmaps.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <expat.h>

#include "binds/xml_text.hpp"
#include "keys/bind_text.hpp"

namespace qorvex::binds {

namespace {

struct Pending {
    std::string input;
    std::uint8_t taps;
};

struct Walk {
    XML_Parser parser;
    std::string_view xml;
    BindsMap map;
    std::optional<std::string> action;
    std::optional<Pending> pending;
    bool cleared = false;
    // Set between the start and the end event of an empty "action" element.
    bool in_empty_action = false;

    void reset() {
        action.reset();
        pending.reset();
        cleared = false;
    }
};

// The file's own bytes of the tag that expat reports now.
std::string_view current_tag(const Walk& walk) {
    const auto index = XML_GetCurrentByteIndex(walk.parser);
    const auto count = XML_GetCurrentByteCount(walk.parser);
    if (index < 0 || count <= 0) return {};
    const auto begin = static_cast<std::size_t>(index);
    if (begin > walk.xml.size()) return {};
    return walk.xml.substr(begin, static_cast<std::size_t>(count));
}

// expat reports "<x/>" as a start and an end event, like "<x></x>"; an empty
// "action" element names no binds and must not end the current action. The
// start tag's own bytes end in "/>" exactly when the element is empty.
bool is_empty_element(std::string_view start_tag) { return start_tag.ends_with("/>"); }

void on_rebind(Walk& walk, std::string_view tag) {
    auto value = attribute_value(tag, "input");
    if (!value) return;
    std::string input = std::move(*value);
    for (auto& c : input) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!input.starts_with("kb") && !input.starts_with("mo")) return;
    const auto underscore = input.find('_');
    if (underscore == std::string::npos) return;
    const auto bind = keys::trim_white_space(std::string_view(input).substr(underscore + 1));
    if (bind.empty()) {
        walk.cleared = true;
        return;
    }
    if (walk.pending) return;
    walk.pending = Pending{std::string(bind), parse_multi_tap(attribute_value(tag, "multiTap"))};
}

// Attribute values come from the file's own bytes of the tag, not from expat
// (see xml_text.hpp).
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& walk = *static_cast<Walk*>(data);
    if (std::strcmp(name, "action") == 0) {
        const auto tag = current_tag(walk);
        if (is_empty_element(tag)) {
            // Its end event follows at once, before any other element event.
            walk.in_empty_action = true;
            return;
        }
        walk.reset();
        walk.action = attribute_value(tag, "name");
    } else if (std::strcmp(name, "rebind") == 0 && walk.action) {
        on_rebind(walk, current_tag(walk));
    }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto& walk = *static_cast<Walk*>(data);
    if (std::strcmp(name, "action") != 0) return;
    if (std::exchange(walk.in_empty_action, false)) return;
    if (walk.action) {
        if (walk.pending) {
            walk.map.insert_or_assign(std::move(*walk.action),
                                      BindEntry{std::move(walk.pending->input), walk.pending->taps});
        } else if (walk.cleared) {
            walk.map.insert_or_assign(std::move(*walk.action), BindEntry{std::nullopt, 1});
        }
    }
    walk.reset();
}

}  // namespace

std::uint8_t parse_multi_tap(std::optional<std::string_view> value) {
    if (!value) return 1;
    auto digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 1;
    unsigned number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 1;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 255) return 1;
    }
    if (number == 0) return 1;
    return static_cast<std::uint8_t>(number >= 3 ? 3 : number);
}

BindsMap parse_actionmaps(std::string_view xml) {
    // The game writes the file in UTF-8; it is read as UTF-8 whatever its
    // declaration says.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return {};
    const std::string readable = readable_copy(xml);
    Walk walk{parser, xml, {}, {}, {}, false, false};
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(parser, on_start, on_end);

    // Fed in slices that fit expat's int length; handlers run as tokens are
    // read, so the actions completed before an error are already stored.
    constexpr std::size_t slice = INT_MAX / 2;
    std::size_t offset = 0;
    for (;;) {
        const auto length = std::min(slice, xml.size() - offset);
        const bool last = offset + length == xml.size();
        if (XML_Parse(parser, readable.data() + offset, static_cast<int>(length), last ? 1 : 0) != XML_STATUS_OK) {
            break;
        }
        offset += length;
        if (last) break;
    }
    XML_ParserFree(parser);
    return std::move(walk.map);
}

std::optional<BindEntry> find_bind(const BindsMap& map, std::string_view action) {
    auto it = map.find(action);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace qorvex::binds
