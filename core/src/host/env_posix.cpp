/*
 * Reads a variable through getenv, copying its bytes unchanged; an unset one gives none.
 */
#include <cstdlib>

#include "host/pc_name.hpp"

namespace qorvex::host {

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace qorvex::host
