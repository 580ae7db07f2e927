#pragma once
// The tablet service's one shared record. Every task and thread of the
// service holds it through a shared_ptr for the life of the process. Each
// field that changes has its own lock; no code holds two of these locks at
// once or holds one across a wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "binds/binds_cache.hpp"
#include "common/broadcast.hpp"
#include "common/clock.hpp"
#include "common/watch.hpp"
#include "config/settings.hpp"
#include "host/identity.hpp"
#include "platform/platform.hpp"
#include "presser/presser.hpp"
#include "server/peer_log_limit.hpp"
#include "server/unproven_table.hpp"
#include "tls/tls_config.hpp"

namespace qorvex::server {

inline constexpr std::size_t kPairingChangedCapacity = 4;
inline constexpr std::size_t kSawCapacity = 64;

// What the status ticker publishes; "status" frames and the state view copy it.
struct Status {
    std::string game;  // "closed", "running", "focused"; empty before the first tick
    bool service = false;
    std::string binds;  // name of the game folder whose keybinds are in use
    std::uint64_t held = 0;

    friend bool operator==(const Status&, const Status&) = default;
};

// One registered connection.
struct Tablet {
    std::string name;  // cleaned device name, may be empty
    std::string role;  // "keys" or "game"
};

// The message of the pairing-change broadcast: it carries nothing.
struct PairingChanged {
    friend bool operator==(const PairingChanged&, const PairingChanged&) = default;
};

struct ServerState {
    ServerState(config::Settings settings, host::Identity identity, std::shared_ptr<platform::Platform> platform,
                presser::Presser presser, tls::TlsConfig tls, Clock& clock = real_clock());
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Read-only after start.
    const config::Settings settings;

    // Replaced only by a new pairing code, under the write lock.
    mutable std::shared_mutex identity_mutex;
    host::Identity identity;

    const std::shared_ptr<platform::Platform> platform;
    const presser::Presser presser;

    Watch<Status> status;
    Broadcast<PairingChanged> pairing_changed{kPairingChangedCapacity};
    Broadcast<std::string> saw{kSawCapacity};

    mutable std::mutex tablets_mutex;
    std::map<std::uint64_t, Tablet> tablets;

    std::atomic<std::uint64_t> next_conn{1};

    // Connections still in their TLS handshake or before a good proof, by
    // source; the accept loop keeps them within their limits.
    UnprovenTable unproven;
    // Lines about connections that end before their proof, limited per peer
    // address: strangers must not fill the log.
    PeerLogLimit early_endings;

    std::mutex binds_mutex;
    binds::BindsCache binds;

    mutable std::mutex game_mutex;
    std::optional<platform::GameProcess> game;

    const tls::TlsConfig tls;

    // The monotonic clock of the timing rules (rate buckets); a fake one in tests.
    Clock& clock;

    // A copy of the identity, taken under the read lock.
    host::Identity identity_copy() const;

    // The game folder of the stored game process (none without one). Takes
    // the game lock only to copy the path.
    std::optional<std::filesystem::path> game_folder() const;

    std::size_t tablet_count() const;
    // Takes the next connection id and registers the tablet under it.
    std::uint64_t register_tablet(Tablet tablet);
    void unregister_tablet(std::uint64_t id);
};

// What start-up hands to the desktop program.
struct Core {
    std::shared_ptr<ServerState> state;
    std::shared_ptr<const std::filesystem::path> data_dir;
    std::uint16_t port = 0;
};

}  // namespace qorvex::server
