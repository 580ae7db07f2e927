#include "lib/state_view.hpp"

#include <mutex>
#include <shared_mutex>

#include "lib/hosts.hpp"
#include "lib/qr_svg.hpp"

namespace qorvex::lib {

StateView build_state_view(const server::Core& core, const EnvLookup& env) {
    const server::ServerState& state = *core.state;
    StateView view;
    view.port = core.port;

    // The id, the fingerprint and the key come from one hold of the identity
    // lock, so a pairing-code change is seen wholly or not at all.
    std::string id;
    std::string fingerprint;
    std::array<std::uint8_t, 32> key{};
    std::vector<std::uint8_t> cert_der;
    {
        std::shared_lock lock(state.identity_mutex);
        id = state.identity.id;
        view.name = view_name(state.settings.name, env);
        view.hosts = host_addresses();
        cert_der = state.identity.cert_der;
        key = state.identity.key;
    }
    view.payload = pairing_uri(id, view.name, view.port, view.hosts, cert_der, key);

    const server::Status status = state.status.get();
    view.game = status.game;
    view.service = status.service;
    view.binds = status.binds;
    view.held = status.held;

    {
        std::lock_guard lock(state.tablets_mutex);
        for (const auto& [conn, tablet] : state.tablets) add_tablet_name(view.tablets, tablet.name);
    }

    view.qr_svg = render_pairing_qr(view.payload);
    view.game_port = state.settings.game_port;
    if (core.data_dir) view.data_dir = display_path(*core.data_dir);
    return view;
}

}  // namespace qorvex::lib
