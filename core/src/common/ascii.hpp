#pragma once
// ASCII-only case folding for names the system hands over (file names of
// executables and folders), in whatever character type they come: only A to Z
// fold, every other character stays as it is.

#include <cstddef>
#include <string_view>

namespace qorvex {

// `name` equals the lower-case ASCII text `lower`, with ASCII letters in any case.
template <typename Char>
constexpr bool equals_ascii_nocase(std::basic_string_view<Char> name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = name[i];
        if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
        if (c != static_cast<Char>(static_cast<unsigned char>(lower[i]))) return false;
    }
    return true;
}

}  // namespace qorvex
