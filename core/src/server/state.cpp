/*
 * Builds the shared record and its small accessors, each holding only the lock of the field it
 * touches and releasing it before any further work.
 */
#include "server/state.hpp"

#include "binds/game_folder.hpp"

namespace qorvex::server {

ServerState::ServerState(config::Settings settings_in, host::Identity identity_in,
                         std::shared_ptr<platform::Platform> platform_in, presser::Presser presser_in,
                         tls::TlsConfig tls_in, Clock& clock_in)
    : settings(std::move(settings_in)),
      identity(std::move(identity_in)),
      platform(std::move(platform_in)),
      presser(std::move(presser_in)),
      status(Status{}),
      early_endings(clock_in),
      tls(std::move(tls_in)),
      clock(clock_in) {}

host::Identity ServerState::identity_copy() const {
    std::shared_lock lock(identity_mutex);
    return identity;
}

std::optional<std::filesystem::path> ServerState::game_folder() const {
    std::optional<std::filesystem::path> exe;
    {
        // Only the path is copied under the game lock; the folder is worked out after the lock is
        // released, so the derivation runs without it.
        std::lock_guard lock(game_mutex);
        if (game) exe = game->path;
    }
    if (!exe) return std::nullopt;
    return binds::game_folder_from_exe(*exe);
}

std::size_t ServerState::tablet_count() const {
    std::lock_guard lock(tablets_mutex);
    return tablets.size();
}

std::uint64_t ServerState::register_tablet(Tablet tablet) {
    // The id comes from the atomic counter before the lock is taken, so racing registrations still
    // get distinct ids, the first being 1.
    const std::uint64_t id = next_conn.fetch_add(1);
    std::lock_guard lock(tablets_mutex);
    tablets.emplace(id, std::move(tablet));
    return id;
}

void ServerState::unregister_tablet(std::uint64_t id) {
    std::lock_guard lock(tablets_mutex);
    tablets.erase(id);
}

}  // namespace qorvex::server
