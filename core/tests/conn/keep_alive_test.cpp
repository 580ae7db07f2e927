// A paired tablet that vanishes without closing (Wi-Fi lost, tablet asleep):
// keep-alive ends its connection, its held keys are let go and it leaves the
// table. The tablet sits in a network namespace of the test's own whose link
// is taken down; the keep-alive times are shortened so this takes seconds.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "conn/netns.hpp"
#include "conn/service.hpp"
#include "conn/test_tablet.hpp"

namespace qorvex::conn_test {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, AVanishedTabletIsEndedAndLetGo) {
    struct Case {
        const char* name;
        // A status change right after the tablet vanished: the frame to it is
        // never acknowledged, and keep-alive probes wait for no data in flight.
        bool frame_in_flight;
    };
    for (const Case c : {Case{"idle", false}, Case{"status frame in flight", true}}) {
        SCOPED_TRACE(c.name);
        auto net = NetnsPair::make();
        if (!net) GTEST_SKIP() << "skipped: " << net.error();
        ServiceOptions options;
        options.address = NetnsPair::kServiceAddress;
        options.deadlines.keep_alive = {1s, 1s, 2};
        std::unique_ptr<Service> service;
        ASSERT_TRUE((*net)->in_service([&] { service = std::make_unique<Service>(options); }));
        std::unique_ptr<TestTablet> tablet;
        ASSERT_TRUE(
            (*net)->in_tablet([&] { tablet = TestTablet::connect(service->port(), 5s, NetnsPair::kServiceAddress); }));
        ASSERT_TRUE(tablet);
        ASSERT_TRUE(tablet->read_hello());
        ASSERT_TRUE(tablet->send(tablet->auth_line(service->key(), "keys", "gone")));
        ASSERT_EQ(tablet->read_line().text, "{\"t\":\"ready\",\"role\":\"keys\"}\n");
        ASSERT_EQ(service->state().tablet_count(), 1u);
        // A key held, which the connection's end must let go of.
        service->platform().set_focused(true);
        ASSERT_TRUE(tablet->send("{\"t\":\"down\",\"seq\":1,\"action\":\"x\",\"key\":\"f5\"}\n"));
        for (Read r = tablet->read_line(); r.text.find("\"ack\"") == std::string::npos; r = tablet->read_line()) {
            ASSERT_EQ(r.end, End::Line);
        }

        const auto cut = std::chrono::steady_clock::now();
        ASSERT_TRUE((*net)->cut_tablet_link());
        if (c.frame_in_flight) service->state().status.send(server::Status{"running", true, "LIVE", 0});

        // Ended with the system's time-out, logged like any dropped connection.
        EXPECT_TRUE(service->wait_for_line(tablet->peer_text() + ": Connection timed out (os error 110)", 15s))
            << testing::PrintToString(service->lines());
        EXPECT_GE(std::chrono::steady_clock::now() - cut, 2s);
        EXPECT_TRUE(Service::eventually([&] { return service->state().tablet_count() == 0; }));
        bool released = false;
        while (auto command = service->next_command(1s)) {
            if (std::holds_alternative<presser::PresserCommand::ReleaseConnection>(command->value)) released = true;
        }
        EXPECT_TRUE(released);
        tablet->drop();
    }
}

}  // namespace
}  // namespace qorvex::conn_test
