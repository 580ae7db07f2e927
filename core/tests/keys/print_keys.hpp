#pragma once
// Readable test failures: keys print as their debug texts.

#include <ostream>

#include "keys/bind_text.hpp"
#include "keys/input_key.hpp"

namespace qorvex::keys {

inline void PrintTo(const InputKey& key, std::ostream* out) { *out << debug_text(key); }

inline void PrintTo(const ComboError& error, std::ostream* out) {
    *out << (error.kind == ComboError::Empty ? "Empty" : "UnknownKey") << "(\"" << error.text << "\")";
}

}  // namespace qorvex::keys
