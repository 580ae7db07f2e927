// The window with its page, close and second starts.
#include <fmt/format.h>

#include "common/base64url.hpp"
#include "gui/fixture.hpp"
#include "lib/hosts.hpp"
#include "lib/identity.hpp"
#include "lib/pairing.hpp"
#include "server/auth_proof.hpp"
#include "support/tablet_client.hpp"

namespace velket::gui {
namespace {

// The value of one query key of the pairing URI.
std::string uri_value(const std::string& uri, const std::string& key) {
    // The search is for "&key=", so only keys after an ampersand are found. For "...&p=2943&f=ab"
    // and key "p", at moves past the 3 characters "&p=" and the substring runs to the next '&'.
    // For the last key, find gives npos, and the substring runs to the end.
    auto at = uri.find("&" + key + "=");
    // A missing key gives an empty string, which hex32 and base64url_decode then refuse.
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return uri.substr(at, uri.find('&', at) - at);
}

// Parses 64 hex digits into 32 bytes, two digits per byte, so "0aff..." gives 0x0a, 0xff. Any
// other length gives nullopt.
std::optional<std::array<std::uint8_t, 32>> hex32(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

using Window = ProgramTest;

TEST_F(Window, PageShowsTheCodeThatPairsATablet) {
    start_program();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, kHang)) << read_text(output);
    auto w = main_window();
    Rect r = screen.geometry(*w);
    EXPECT_EQ(r.width, 440);
    EXPECT_EQ(r.height, 720);
    auto [screen_width, screen_height] = screen.screen_size();
    // Integer division: on a 1920 by 1080 screen, x is 740 and y is 180.
    EXPECT_EQ(r.x, (screen_width - 440) / 2);  // centred
    EXPECT_EQ(r.y, (screen_height - 720) / 2);
    EXPECT_EQ(screen.min_size(*w), std::make_pair(380, 560));

    std::optional<std::string> decoded;
    // The assignment inside the lambda keeps the last decoded text for use after the wait.
    ASSERT_TRUE(wait_until([&] { return (decoded = read_qr(shot("page"))).has_value(); }, kHang))
        << "no QR code on screen; " << read_text(output);

    // The same URI the state view gives: this data folder's identity, the
    // port the service got, the host list and the PC name of this machine.
    auto port = listening_port();
    ASSERT_TRUE(port);
    auto identity = qorvex::lib::load_identity(data);
    ASSERT_TRUE(identity);
    // The expected URI is built from the same inputs the program used, so both strings must match
    // character for character.
    std::string expected =
        qorvex::lib::pairing_uri(identity->id, qorvex::lib::view_name(""), static_cast<std::uint16_t>(*port),
                                 qorvex::lib::host_addresses(), identity->cert_der, identity->key);
    EXPECT_EQ(*decoded, expected);

    // A tablet pairs with what it scanned.
    auto fingerprint = hex32(uri_value(*decoded, "f"));
    auto key = qorvex::base64url_decode(uri_value(*decoded, "k"));
    ASSERT_TRUE(fingerprint);
    ASSERT_TRUE(key && key->size() == 32);
    // The port comes from the scanned "p" value, and the fingerprint from "f".
    auto tablet = qorvex::e2e::TabletClient::connect(static_cast<std::uint16_t>(std::stoi(uri_value(*decoded, "p"))),
                                                     *fingerprint);
    ASSERT_TRUE(tablet) << tablet.error();
    auto hello = (*tablet)->hello();
    ASSERT_TRUE(hello) << hello.error();
    // The 32-byte secret from "k" authenticates the tablet in the "keys" role.
    ASSERT_TRUE((*tablet)->auth("keys", *key, "GUI tablet", qorvex::server::kAuthProofLabel));
    auto ready = (*tablet)->read_line(30000ms);
    EXPECT_EQ(ready.data, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    // The page lists it at its next poll.
    std::this_thread::sleep_for(2s);
    shot("page-with-tablet");
}

TEST_F(Window, CloseHidesAndASecondStartShowsAgain) {
    start_program();
    ASSERT_TRUE(wait_until([&] { return window_shown() && screen.tray_icon(); }, kHang)) << read_text(output);
    // Closing hides the window; the program and its tray icon stay.
    screen.request_close(*main_window());
    ASSERT_TRUE(wait_until([&] { return window_hidden(); }, kHang));
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(screen.tray_icon());

    // A second start hands over to the running program, which shows its window even though
    // --hidden was passed, and the second start exits with 0.
    auto second = start({"--hidden"});
    auto status = second->wait(kHang);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(wait_until([&] { return window_shown(); }, kHang));
    EXPECT_TRUE(program->running());
    // The second start wrote nothing to the log.
    std::string log = log_text();
    // find and rfind agree only when "starting" appears once or not at all.
    EXPECT_EQ(log.find("starting"), log.rfind("starting"));
}

TEST_F(Window, HiddenStartStaysHiddenUntilASecondStart) {
    start_program({"--hidden"});
    ASSERT_TRUE(wait_until([&] { return screen.tray_icon().has_value(); }, kHang)) << read_text(output);
    EXPECT_TRUE(wait_until([&] { return window_hidden(); }, kHang));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window_hidden());

    auto second = start({"--hidden"});
    EXPECT_EQ(second->wait(kHang), 0);
    EXPECT_TRUE(wait_until([&] { return window_shown(); }, kHang));
}

TEST_F(Window, HiddenInOtherLetterCaseIsIgnored) {
    // The flag is matched with its letter case, so --Hidden leaves the window shown.
    start_program({"--Hidden"});
    ASSERT_TRUE(wait_until([&] { return screen.tray_icon().has_value(); }, kHang)) << read_text(output);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window_shown());
}

}  // namespace
}  // namespace velket::gui
