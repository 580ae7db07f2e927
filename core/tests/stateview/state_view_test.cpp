/*
 * Tests build_state_view, which gathers the pairing screen from a service Core. It covers the PC
 * name, taken from settings or else from the COMPUTERNAME lookup passed in, the port, the pairing
 * URI with its QR drawing, the tablet names, the status and the settings. It also tests
 * rotate_pairing_key, which writes a new key to identity.json, keeps the id and certificate, asks
 * the presser to release all keys and notifies pairing_changed. Rotation fails without change on a
 * bad stored key and makes a new id from an unparsable file.
 */
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "common/base64url.hpp"
#include "lib/identity.hpp"
#include "lib/pairing.hpp"
#include "lib/pairing_code.hpp"
#include "lib/qr_svg.hpp"
#include "lib/state_view.hpp"
#include "support/test_state.hpp"

namespace qorvex::lib {
namespace {

// Answers only COMPUTERNAME, so a view without a settings name is named GAMING-PC.
std::optional<std::string> env_of(const char* name) {
    if (std::string_view(name) == "COMPUTERNAME") return "GAMING-PC";
    return std::nullopt;
}

// A Core on the test state, with the test's temporary directory as its data folder, on port 2943
// unless another port is given.
server::Core core_of(test::TestState& t, std::uint16_t port = 2943) {
    return server::Core{t.state, std::make_shared<const std::filesystem::path>(t.dir->path()), port};
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StateView, CarriesIdentityStatusTabletsAndSettings) {
    config::Settings settings;
    settings.game_port = 4000;
    auto t = test::make_test_state({.settings = settings});
    // These status fields come back as view.game, view.service, view.binds and view.held.
    t.state->status.send(server::Status{"focused", true, "LIVE", 2});
    {
        std::lock_guard lock(t.state->tablets_mutex);
        // Only tablets whose second field is "keys" are listed, in id order, and the one with no
        // name shows as "A tablet"; the "game" ones, 7 and 9, are left out.
        t.state->tablets[3] = {"Pad", "keys"};
        t.state->tablets[5] = {"", "keys"};
        t.state->tablets[7] = {"Pad", "game"};
        t.state->tablets[9] = {"", "game"};
    }
    auto view = build_state_view(core_of(t, 51000), env_of);

    const auto identity = t.state->identity_copy();
    EXPECT_EQ(view.name, "GAMING-PC");
    EXPECT_EQ(view.port, 51000);
    EXPECT_EQ(view.payload, pairing_uri(identity.id, "GAMING-PC", 51000, view.hosts, identity.cert_der, identity.key));
    // The pairing key travels base64url-encoded in the k parameter.
    EXPECT_NE(view.payload.find("&k=" + base64url_encode(identity.key)), std::string::npos);
    EXPECT_EQ(view.tablets, (std::vector<std::string>{"Pad", "A tablet"}));
    EXPECT_EQ(view.game, "focused");
    EXPECT_TRUE(view.service);
    EXPECT_EQ(view.binds, "LIVE");
    EXPECT_EQ(view.held, 2u);
    EXPECT_EQ(view.game_port, 4000);
    EXPECT_EQ(view.data_dir, t.dir->path().string());
    EXPECT_TRUE(view.qr_svg.starts_with("<svg"));
    EXPECT_TRUE(view.qr_svg.ends_with("</svg>"));
}

TEST(StateView, SettingsNameUsedUntrimmedAndTooLongNameGivesNoQr) {
    config::Settings spaced;
    spaced.name = "  ";
    auto t = test::make_test_state({.settings = spaced});
    auto view = build_state_view(core_of(t), env_of);
    EXPECT_EQ(view.name, "  ");
    // The untrimmed name is percent-encoded, each space as %20.
    EXPECT_NE(view.payload.find("&n=%20%20&p=2943&"), std::string::npos);

    config::Settings huge;
    huge.name = std::string(3000, 'x');
    auto big = test::make_test_state({.settings = huge});
    auto big_view = build_state_view(core_of(big), env_of);
    // A 3000-character name makes the URI too long to draw, so qr_svg is empty while the payload
    // still holds the whole name and the key.
    EXPECT_EQ(big_view.qr_svg, "");
    EXPECT_NE(big_view.payload.find(huge.name + "&p="), std::string::npos);
    EXPECT_NE(big_view.payload.find("&k="), std::string::npos);
}

// The URI and its drawing are remembered between polls; every value they are
// made of must still show at once, in whatever order services and keys come.
TEST(StateView, RememberedCodeFollowsKeyPortNameAndIdentity) {
    auto t = test::make_test_state();
    config::Settings named;
    named.name = "Other PC";
    auto other = test::make_test_state({.settings = named});

    // Recomputes the URI and its drawing from the Core's current identity, port and name, so a
    // value remembered from an earlier call fails the check.
    const auto expect_fresh = [](const StateView& view, const server::Core& core, std::string_view name) {
        const auto identity = core.state->identity_copy();
        EXPECT_EQ(view.payload, pairing_uri(identity.id, name, core.port, view.hosts, identity.cert_der, identity.key));
        EXPECT_EQ(view.qr_svg, render_pairing_qr(view.payload));
    };

    const auto first = build_state_view(core_of(t), env_of);
    expect_fresh(first, core_of(t), "GAMING-PC");
    // An unchanged call returns the same drawing.
    EXPECT_EQ(build_state_view(core_of(t), env_of).qr_svg, first.qr_svg);

    ASSERT_TRUE(rotate_pairing_key(*t.state, t.dir->path()));
    const auto rotated = build_state_view(core_of(t), env_of);
    EXPECT_NE(rotated.payload, first.payload);
    EXPECT_NE(rotated.qr_svg, first.qr_svg);
    expect_fresh(rotated, core_of(t), "GAMING-PC");

    // Each round differs from the one before in state, port or both, so any input the remembered
    // code ignored would show up as a stale payload.
    const struct {
        server::Core core;
        std::string_view name;
    } rounds[] = {
        {core_of(t, 51000), "GAMING-PC"},
        {core_of(other), "Other PC"},
        {core_of(t), "GAMING-PC"},
        {core_of(other, 51000), "Other PC"},
    };
    for (const auto& round : rounds) expect_fresh(build_state_view(round.core, env_of), round.core, round.name);
}

TEST(PairingCode, NewKeyKeepsIdReleasesKeysAndEndsConnections) {
    auto t = test::make_test_state();
    const auto before = t.state->identity_copy();
    auto listener = t.state->pairing_changed.subscribe();

    // The id and certificate stay; only the key is replaced, both in memory and in identity.json.
    ASSERT_TRUE(rotate_pairing_key(*t.state, t.dir->path()));

    const auto after = t.state->identity_copy();
    EXPECT_EQ(after.id, before.id);
    EXPECT_NE(after.key, before.key);
    EXPECT_EQ(after.cert_der, before.cert_der);
    const auto file = read_text(t.dir->path() / "identity.json");
    EXPECT_NE(file.find(base64url_encode(after.key)), std::string::npos);
    EXPECT_NE(file.find(after.id), std::string::npos);

    // Rotation asks the presser to release every held key and notifies pairing_changed
    // subscribers.
    auto command = t.presser_rx->try_receive();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<presser::PresserCommand::ReleaseAll>(command->value));
    auto message = listener.try_recv();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->index(), 0u);

    // With nobody connected it works all the same.
    auto lone = test::make_test_state();
    EXPECT_TRUE(rotate_pairing_key(*lone.state, lone.dir->path()));
}

TEST(PairingCode, BadKeyOnDiskChangesNothing) {
    auto t = test::make_test_state();
    const auto before = t.state->identity_copy();
    {
        std::ofstream out(t.dir->path() / "identity.json", std::ios::trunc);
        // The file's key is too short to use, so rotation fails with kBadKeyText, leaves the key
        // in memory as it was and sends the presser nothing.
        out << R"({"id": ")" << before.id << R"(", "key": "short"})";
    }
    auto result = rotate_pairing_key(*t.state, t.dir->path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, kBadKeyText);
    EXPECT_EQ(t.state->identity_copy().key, before.key);
    EXPECT_FALSE(t.presser_rx->try_receive());
}

TEST(PairingCode, UnparsableIdentityFileGivesNewIdToo) {
    auto t = test::make_test_state();
    const auto before = t.state->identity_copy();
    {
        std::ofstream out(t.dir->path() / "identity.json", std::ios::trunc);
        // An identity file that is not JSON yields a fresh id as well as a fresh key, and both are
        // written back to the file.
        out << "not json";
    }
    ASSERT_TRUE(rotate_pairing_key(*t.state, t.dir->path()));
    const auto after = t.state->identity_copy();
    EXPECT_NE(after.id, before.id);
    EXPECT_NE(after.key, before.key);
    EXPECT_NE(read_text(t.dir->path() / "identity.json").find(base64url_encode(after.key)), std::string::npos);
}

}  // namespace
}  // namespace qorvex::lib
