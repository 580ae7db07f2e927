#pragma once
// The game's key names and the keys they stand for, the six modifier keys,
// the display form of a key name, and the one order in which lists of keys
// are sorted. All functions are pure and never fail: a name that is not a
// key yields no key.

#include <array>
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/input_key.hpp"

namespace qorvex::keys {

struct KeyName {
    std::string_view name;
    InputKey key;
};

// Every name that key_from_name accepts (115 of them, aliases included), in
// the order of the game's own key list.
std::span<const KeyName> key_names();

// The key of one game key name. The name must already be lower case and free
// of white space: the match is exact and case-sensitive.
std::optional<InputKey> key_from_name(std::string_view name);

// "lalt", "ralt", "lshift", "rshift", "lctrl", "rctrl": bind texts tell their
// modifiers from the main key by these texts.
inline constexpr std::array<std::string_view, 6> modifier_names{"lalt", "ralt", "lshift", "rshift", "lctrl", "rctrl"};

bool is_modifier_name(std::string_view name);

// The keys of the modifier names, in the order of modifier_names.
std::vector<InputKey> modifier_keys();

// How one key name is shown to a player: "lalt" -> "LAlt", "mouse3" ->
// "Mouse 3", "f5" -> "F5", "np_add" -> "Np_add". Works on any text, whether
// or not it names a key.
std::string display_key_name(std::string_view name);

// The one order of key lists: the byte order of the keys' debug texts (so
// "Key { scan: 10, ..." sorts before "Key { scan: 2, ..."), not the numeric
// order. Modifier lists are compared key by key after sorting, so every sort
// of keys must use this same order.
std::strong_ordering key_order(const InputKey& a, const InputKey& b);

// key_order as a strict weak "less", for std::sort and std::stable_sort.
inline bool key_less(const InputKey& a, const InputKey& b) { return key_order(a, b) < 0; }

// Sorts keys by key_order, keeping equal keys in their relative order.
void sort_keys(std::vector<InputKey>& keys);

}  // namespace qorvex::keys
