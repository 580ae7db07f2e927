#include "lib/state_view.hpp"

#include <mutex>
#include <shared_mutex>

#include "lib/hosts.hpp"
#include "lib/qr_svg.hpp"

namespace qorvex::lib {
namespace {

// Everything the pairing URI is made of. Equal inputs give an equal URI and
// an equal drawing, so the last ones are kept with the inputs they came from.
struct PairingInputs {
    std::string id;
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::vector<std::uint8_t> cert_der;
    std::array<std::uint8_t, 32> key{};

    bool operator==(const PairingInputs&) const = default;
};

struct PairingDrawing {
    std::string payload;
    std::string qr_svg;
};

class PairingMemo {
public:
    PairingDrawing get(PairingInputs inputs) {
        std::lock_guard lock(mutex_);
        if (!last_ || last_->first != inputs) {
            std::string payload =
                pairing_uri(inputs.id, inputs.name, inputs.port, inputs.hosts, inputs.cert_der, inputs.key);
            std::string svg = render_pairing_qr(payload);
            last_.emplace(std::move(inputs), PairingDrawing{std::move(payload), std::move(svg)});
        }
        return last_->second;
    }

private:
    std::mutex mutex_;
    std::optional<std::pair<PairingInputs, PairingDrawing>> last_;
};

PairingMemo& pairing_memo() {
    static PairingMemo memo;
    return memo;
}

}  // namespace

StateView build_state_view(const server::Core& core, const EnvLookup& env) {
    const server::ServerState& state = *core.state;
    StateView view;
    view.port = core.port;

    // The id, the certificate and the key come from one hold of the identity
    // lock, so a pairing-code change is seen wholly or not at all.
    PairingInputs inputs;
    {
        std::shared_lock lock(state.identity_mutex);
        inputs.id = state.identity.id;
        view.name = view_name(state.settings.name, env);
        view.hosts = host_addresses();
        inputs.cert_der = state.identity.cert_der;
        inputs.key = state.identity.key;
    }
    inputs.name = view.name;
    inputs.port = view.port;
    inputs.hosts = view.hosts;
    PairingDrawing drawing = pairing_memo().get(std::move(inputs));
    view.payload = std::move(drawing.payload);
    view.qr_svg = std::move(drawing.qr_svg);

    const server::Status status = state.status.get();
    view.game = status.game;
    view.service = status.service;
    view.binds = status.binds;
    view.held = status.held;

    {
        std::lock_guard lock(state.tablets_mutex);
        for (const auto& [conn, tablet] : state.tablets) add_tablet_name(view.tablets, tablet.name);
    }

    view.game_port = state.settings.game_port;
    if (core.data_dir) view.data_dir = display_path(*core.data_dir);
    return view;
}

}  // namespace qorvex::lib
