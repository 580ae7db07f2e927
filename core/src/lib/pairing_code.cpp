/*
 * Replaces the pairing key on disk first and then in the shared state. If reading, drawing or
 * writing fails, it returns early and the running identity is left untouched.
 */
#include "lib/pairing_code.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/base64url.hpp"
#include "lib/identity.hpp"
#include "lib/identity_files.hpp"

namespace qorvex::lib {

IoResult<void> rotate_pairing_key(server::ServerState& state, const std::filesystem::path& data_dir) {
    auto identity = load_identity(data_dir);
    if (!identity) return std::unexpected(identity.error());

    auto fresh = random_bytes(identity->key.size());
    if (!fresh) return std::unexpected(fresh.error());
    // The new bytes are copied into the existing array, so the key keeps its size and the id stays
    // the same.
    std::copy(fresh->begin(), fresh->end(), identity->key.begin());

    auto text = serialize_identity_file(IdentityFile{identity->id, base64url_encode(identity->key)});
    if (!text) return std::unexpected(text.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (auto written = write_private_file(data_dir / "identity.json", {bytes, text->size()}); !written) {
        return std::unexpected(written.error());
    }

    {
        // The exclusive lock makes readers of the identity see either the old one or the new one,
        // whole.
        std::unique_lock lock(state.identity_mutex);
        state.identity = std::move(*identity);
    }
    presser::queue_release_all(state.presser);
    state.pairing_changed.send(server::PairingChanged{});
    return {};
}

}  // namespace qorvex::lib
