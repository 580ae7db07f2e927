#pragma once
// The parts of reading actionmaps.xml that expat does not do the way the walk
// needs. Expat stops the whole document at an attribute value that is not
// UTF-8 or holds a reference it cannot resolve, and it expands entities that
// the file declares for itself (the game never writes a document type). The
// walk instead treats such a value as missing and goes on, and expands no
// declared entity. So expat reads a copy in which those bytes are made
// harmless (readable_copy), and the walk takes the attribute values it needs
// from the file's own bytes of each start tag (attribute_value).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex::binds {

// A reference at the start of a text ("&amp;", "&#65;", "&#x41;"): the
// character it stands for and its length in bytes, ';' included. Only the five
// predefined entities and references to characters that XML allows resolve;
// any other entity, declared in the file or not, does not.
struct XmlReference {
    char32_t scalar = 0;
    std::size_t length = 0;
};
std::optional<XmlReference> resolve_reference(std::string_view text);

// The file's bytes with the same length and layout, for expat to read: every
// byte that is not part of valid UTF-8, and every '&' that starts no
// reference that resolves, becomes '_'. Byte offsets stay those of the file.
std::string readable_copy(std::string_view xml);

// The value of the first attribute named `name` (exactly) in the bytes of a
// start tag that expat accepted ("<rebind input=\"kb1_f5\"/>"), decoded:
// references resolved, nothing else changed. None when there is no such
// attribute, or when its value is not valid UTF-8 or holds a reference that
// does not resolve.
std::optional<std::string> attribute_value(std::string_view start_tag, std::string_view name);

}  // namespace qorvex::binds
