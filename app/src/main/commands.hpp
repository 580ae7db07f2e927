#pragma once
// The status page's three commands: "state", "new_pairing_code" and
// "release_all". Names are compared exactly; any other name is not handled.

#include <optional>
#include <string>
#include <string_view>

#include "lib/pairing.hpp"
#include "shell/shell.hpp"

namespace velket {

// The "state" answer: the view's twelve fields in order, written compactly.
std::string state_json(const qorvex::lib::StateView& view);

// The answer to one page command, or none for a name that is not ours.
std::optional<shell::CommandAnswer> dispatch_command(const shell::Shell& shell, std::string_view name);

}  // namespace velket
