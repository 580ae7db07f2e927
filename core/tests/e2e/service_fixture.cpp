/*
 * Shared setup for the end-to-end tests of the service. start_service writes a settings file into
 * the test's folder and launches the harness, or a given program with the folder appended. It then
 * waits for the listening port and reads the pairing key and certificate pin. Tablets connect over
 * TLS with that pin, authenticate with a proof over the hello nonce, and read newline-framed JSON,
 * with next_of skipping status and saw frames that arrive in between. The log helpers find a
 * tablet's records by its peer text.
 */
#include "service_fixture.hpp"

#include <fstream>

#include <fmt/format.h>

#include "server/auth_proof.hpp"

namespace qorvex::e2e {

using namespace std::chrono_literals;

std::string_view auth_label() { return server::kAuthProofLabel; }

std::string Frame::tag() const {
    // An empty string comes back when the frame is not a JSON object or its "t" member is missing
    // or not a string, so callers can compare tags directly.
    if (!json.is_object()) return {};
    auto it = json.find("t");
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void ServiceTest::TearDown() {
    if (harness_) {
        // The transcript is printed only when the test failed, and before quit ends the harness.
        if (HasFailure()) std::cerr << "harness transcript:\n" << harness_->transcript();
        harness_->quit();
    }
}

void ServiceTest::start_service(const ServiceOptions& options) {
    nlohmann::ordered_json settings;
    // Port 0 lets the service pick a free port; the real port comes from the harness's listening
    // line.
    settings["port"] = 0;
    if (options.game_port) settings["game_port"] = *options.game_port;
    settings["name"] = options.name;
    settings["watch_pips"] = options.watch_pips;
    {
        // The inner scope closes the file, so the settings are flushed before the harness starts.
        std::ofstream out(dir_.path() / "settings.json", std::ios::binary);
        out << settings.dump(2);
    }
    auto command = options.command;
    // A custom command gets the data folder as its last argument.
    if (!command.empty()) command.push_back(dir_.path().string());
    auto h = command.empty() ? HarnessProcess::start(dir_.path()) : HarnessProcess::start_program(std::move(command));
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
    auto port = harness_->wait_listening(20s);
    ASSERT_TRUE(port) << port.error() << "\n" << harness_->transcript();
    port_ = *port;
    auto pairing = read_pairing(dir_.path());
    ASSERT_TRUE(pairing) << pairing.error();
    pairing_ = *pairing;
}

std::unique_ptr<TabletClient> ServiceTest::connect_tls() {
    auto c = TabletClient::connect(port_, pairing_.fingerprint);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
}

std::unique_ptr<TabletClient> ServiceTest::connect_as(std::string_view role, std::string_view device,
                                                      std::string_view extra) {
    auto t = connect_tls();
    if (!t) return nullptr;
    auto hello = t->hello();
    EXPECT_TRUE(hello) << hello.error();
    if (!hello) return nullptr;
    std::string bytes = auth_line(auth_label(), pairing_.key, role, hello->nonce, device);
    // The extra bytes go out in the same write as the auth line, so tests can place data right
    // behind it.
    bytes += extra;
    EXPECT_TRUE(t->send_raw(bytes));
    // Only the keys role is checked for a ready frame here; other roles return right after
    // sending.
    if (role == "keys") {
        Frame ready = next_frame(*t);
        EXPECT_EQ(ready.line, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
    }
    return t;
}

void ServiceTest::focus(bool on) {
    // The focus answer and a running game; presses need only the focus.
    ASSERT_TRUE(harness_->command(on ? "focus 1" : "focus 0"));
}

Frame ServiceTest::next_frame(TabletClient& t, std::chrono::milliseconds timeout) {
    auto r = t.read_line(timeout);
    EXPECT_TRUE(r.ok()) << "no frame: " << to_string(r.status) << " " << r.error;
    if (!r.ok()) return {};
    // Parsing with exceptions turned off yields a discarded value for bad text, which the
    // is_object check then reports.
    Frame f{r.data, nlohmann::json::parse(r.data, nullptr, false)};
    EXPECT_TRUE(f.json.is_object()) << "not one JSON object: " << r.data;
    return f;
}

Frame ServiceTest::next_of(TabletClient& t, std::string_view tag, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out again for each frame, so timeout bounds the whole search
        // rather than each read; a negative remainder is clamped to 0 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Frame f = next_frame(t, std::max(left, 0ms));
        if (f.line.empty()) return f;
        std::string got = f.tag();
        if (got == tag) return f;
        // Status and saw frames can arrive at any time and are skipped. Any other tag fails the
        // test and returns an empty frame.
        if (got != "status" && got != "saw") {
            ADD_FAILURE() << "expected a " << tag << " frame, got " << f.line;
            return {};
        }
    }
}

std::vector<Frame> ServiceTest::read_acks(TabletClient& t, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<Frame> acks;
    while (acks.size() < n) {
        Frame f = next_of(t, "ack", timeout);
        // The loop stops at the first missing ack, so the result can hold fewer than n frames;
        // each wait gets the full timeout.
        if (f.line.empty()) break;
        acks.push_back(std::move(f));
    }
    return acks;
}

std::vector<LogLine> ServiceTest::peer_logs(const TabletClient& t) const {
    std::string prefix = t.peer_text() + ":";
    std::vector<LogLine> out;
    for (auto& l : harness_->logs()) {
        // A record matches when the peer text and ':' start the message or follow a space.
        if (l.message.rfind(prefix, 0) == 0 || l.message.find(" " + prefix) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::optional<LogLine> ServiceTest::wait_peer_error(const TabletClient& t, std::chrono::milliseconds timeout) const {
    std::string prefix = t.peer_text() + ": ";
    std::optional<LogLine> found;
    harness_->wait_logs(
        [&](const std::vector<LogLine>& logs) {
            for (const auto& l : logs) {
                // The first record that starts with the peer's prefix and is not its " connected
                // (" line counts as the error. found stays empty when the wait times out.
                if (l.message.rfind(prefix, 0) == 0 && l.message.find(" connected (") == std::string::npos) {
                    found = l;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace qorvex::e2e
