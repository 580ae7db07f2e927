#pragma once
// The outcome of the service's start, kept by the shell for the life of the
// process: the running service, or the text the status page shows instead.

#include <string>
#include <variant>

#include "server/state.hpp"

namespace velket {

struct Running {
    struct Up {
        qorvex::server::Core core;
    };
    struct Failed {
        std::string text;
    };

    std::variant<Up, Failed> value;

    const Up* up() const { return std::get_if<Up>(&value); }
    const Failed* failed() const { return std::get_if<Failed>(&value); }
};

}  // namespace velket
