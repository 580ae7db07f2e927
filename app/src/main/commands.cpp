#include "main/commands.hpp"

#include <nlohmann/json.hpp>

#include "lib/pairing_code.hpp"
#include "lib/state_view.hpp"
#include "main/running.hpp"
#include "presser/presser.hpp"

namespace velket {

std::string state_json(const qorvex::lib::StateView& view) {
    nlohmann::ordered_json j;
    j["name"] = view.name;
    j["port"] = view.port;
    j["hosts"] = view.hosts;
    j["payload"] = view.payload;
    j["qr_svg"] = view.qr_svg;
    j["tablets"] = view.tablets;
    j["game"] = view.game;
    j["service"] = view.service;
    j["binds"] = view.binds;
    j["held"] = view.held;
    j["game_port"] = view.game_port;
    j["data_dir"] = view.data_dir;
    // A byte that is no valid UTF-8 (a tablet's name, a folder) becomes U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<shell::CommandAnswer> dispatch_command(const shell::Shell& shell, std::string_view name) {
    if (name != "state" && name != "new_pairing_code" && name != "release_all") return std::nullopt;
    auto running = shell.running();
    if (!running) return std::unexpected(std::string("the service's state is not there yet"));
    const Running::Up* up = running->up();

    if (name == "release_all") {
        if (up != nullptr) qorvex::presser::queue_release_all(up->core.state->presser);
        return std::string("null");
    }
    if (up == nullptr) return std::unexpected(running->failed()->text);
    if (name == "state") return state_json(qorvex::lib::build_state_view(up->core));

    auto rotated = qorvex::lib::rotate_pairing_key(*up->core.state, *up->core.data_dir);
    if (!rotated) return std::unexpected(rotated.error().message());
    return std::string("null");
}

}  // namespace velket
