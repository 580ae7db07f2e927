/*
 * Builds a TestState: a temporary folder, a RecordingPlatform on the options' clock, an identity
 * loaded from that folder with its TLS configuration, a presser, then the ServerState that takes
 * them; any failing step aborts the process.
 */
#include "support/test_state.hpp"

#include <cstdlib>

#include "lib/identity.hpp"
#include "tls/tls_config.hpp"

namespace qorvex::test {

TestState make_test_state(TestStateOptions options) {
    TestState t;
    t.dir = std::make_unique<TempDir>();
    t.platform = std::make_shared<platform::RecordingPlatform>(*options.clock);
    auto identity = lib::load_identity(t.dir->path());
    if (!identity) std::abort();
    auto tls = tls::build_tls_config(*identity);
    if (!tls) std::abort();

    presser::Presser presser;
    if (options.run_presser) {
        auto spawned = presser::spawn_presser(t.platform, *options.clock);
        if (!spawned) std::abort();
        presser = std::move(*spawned);
    } else {
        // With no presser thread, the receiving end goes to presser_rx so the test reads the
        // commands itself.
        auto [tx, rx] = make_channel<presser::PresserCommand>(*options.clock);
        presser = presser::Presser{std::move(tx), std::make_shared<presser::HeldCount>()};
        t.presser_rx.emplace(std::move(rx));
    }
    t.state = std::make_shared<server::ServerState>(options.settings, std::move(*identity), t.platform,
                                                    std::move(presser), std::move(*tls), *options.clock);
    return t;
}

}  // namespace qorvex::test
