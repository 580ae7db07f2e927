// Strangers holding connections open before their proof, from a few loopback
// addresses, while paired tablets connect: every tablet gets in, from an
// address of its own and from a stranger's address alike, and the log keeps
// to its budget.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "support/connect_flood.hpp"

namespace qorvex::e2e {
namespace {

using namespace std::chrono_literals;
using FloodClock = std::chrono::steady_clock;

class FloodTest : public ServiceTest {
protected:
    // One tablet from `source`, trying again whenever a newcomer pushed it
    // out, until it holds a registered keys connection or `budget` is spent.
    // How long it took, or none.
    std::optional<FloodClock::duration> admit_tablet(const std::string& source, FloodClock::duration budget) {
        const auto start = FloodClock::now();
        const auto until = start + budget;
        while (FloodClock::now() < until) {
            const auto left = std::chrono::duration_cast<Millis>(until - FloodClock::now());
            auto t = TabletClient::connect(port_, pairing_.fingerprint, left, source);
            if (!t) {
                why_ = t.error();
                continue;
            }
            auto hello = (*t)->hello(left);
            if (!hello) {
                why_ = "hello: " + hello.error();
                continue;
            }
            if (!(*t)->auth("keys", pairing_.key, "Tab", auth_label())) {
                why_ = "auth not sent";
                continue;
            }
            const auto ready = (*t)->read_line(std::chrono::duration_cast<Millis>(until - FloodClock::now()));
            if (ready.ok() && ready.data == "{\"t\":\"ready\",\"role\":\"keys\"}\n") {
                const auto took = FloodClock::now() - start;
                (*t)->close_with_alert();
                return took;
            }
            why_ = std::string("ready: ") + to_string(ready.status) + " " + ready.data + ready.error;
        }
        return std::nullopt;
    }
    // Why the last try failed.
    std::string why_;
};

double in_ms(FloodClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST_F(FloodTest, TabletsGetInPastStrangersHoldingConnections) {
    test::ConnectFlood::raise_file_limit();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const auto flood_started = FloodClock::now();
    // A thousand idle connections from one address, a few of them renewed
    // every second so that its places stay taken; 64 from each of three more,
    // each renewed before its handshake deadline.
    std::vector<std::unique_ptr<test::ConnectFlood>> floods;
    floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
        .source = "127.0.0.2", .port = port_, .connections = 1000, .renew_every = 50s, .limit = 90s}));
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        floods.push_back(std::make_unique<test::ConnectFlood>(test::ConnectFlood::Options{
            .source = source, .port = port_, .connections = 64, .renew_every = 3500ms, .limit = 90s}));
    }
    for (auto& f : floods) ASSERT_TRUE(f->wait_opened(10s));
    std::printf("strangers' connections opened in %.0f ms\n", in_ms(FloodClock::now() - flood_started));
    // The strangers' connections have reached the service.
    ASSERT_TRUE(harness_->wait_log("refused 127.0.0.2:", 5s)) << harness_->transcript();
    // The opening rounds came in faster than a loaded machine may take them
    // in: while its listen backlog (128) is full, the system drops a
    // newcomer's handshake packets and sends them again only a second later.
    // What is measured is the steady state, so first one tablet from an
    // address of its own must get in, however long that takes.
    const auto settled = admit_tablet("127.0.0.7", 20s);
    ASSERT_TRUE(settled) << "no tablet got in after the strangers' opening: " << why_;
    std::printf("first tablet in after %.0f ms\n", in_ms(*settled));

    const struct {
        const char* source;
        FloodClock::duration bound;
    } rounds[] = {{"127.0.0.6", 1s}, {"127.0.0.2", 2s}};
    for (const auto& round : rounds) {
        std::vector<double> took;
        // Spread over a few seconds, across the strangers' renewals and
        // their handshake deadlines.
        auto next = FloodClock::now();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_until(next);
            next += 150ms;
            const auto admitted = admit_tablet(round.source, round.bound);
            EXPECT_TRUE(admitted) << "attempt " << i << " from " << round.source << ": " << why_;
            if (admitted) took.push_back(in_ms(*admitted));
        }
        std::sort(took.begin(), took.end());
        if (!took.empty()) {
            std::printf("tablets from %s: %zu of 20 in, ms median %.1f max %.1f\n", round.source, took.size(),
                        took[took.size() / 2], took.back());
        }
    }
    const double flood_seconds = std::chrono::duration<double>(FloodClock::now() - flood_started).count();
    std::size_t connects = 0;
    for (auto& f : floods) connects += f->connects();
    floods.clear();

    // The log: beyond the tablets' own lines, at most the budget of 20 lines
    // and one summary over all addresses a second, however many strangers.
    long early = 0;
    for (const auto& l : harness_->logs()) {
        if (l.message.find(" connected (keys)") == std::string::npos) ++early;
    }
    std::printf("%zu stranger connects over %.1f s: %ld other log lines\n", connects, flood_seconds, early);
    EXPECT_LE(early, 21 * (static_cast<long>(flood_seconds) + 2) + 1);  // + "listening on port"
}

}  // namespace
}  // namespace qorvex::e2e
