/*
 * Builds two network namespaces for one test process, named after its pid and joined by a veth
 * pair, by running iproute2 commands through the shell. make() records each namespace name only
 * after its "ip netns add" succeeded, so the destructor deletes only namespaces that exist. The
 * callers then use in_service/in_tablet and cut_tablet_link between make() and destruction. run_in
 * enters a namespace on a new thread, so the caller's thread keeps its own network namespace.
 */
#include "conn/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace qorvex::conn_test {

namespace {

// Output is discarded. Success means std::system returned 0, which is the case when the shell ran
// the command and it exited with status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::expected<std::unique_ptr<NetnsPair>, std::string> NetnsPair::make() {
    if (::geteuid() != 0) return std::unexpected("needs root to make network namespaces");
    if (!run("ip -V")) return std::unexpected("needs iproute2 (ip)");
    // The pid keeps the names of concurrent test processes apart, for example "velket-svc-4711"
    // and "vks4711".
    const int pid = static_cast<int>(::getpid());
    std::unique_ptr<NetnsPair> pair(new NetnsPair);
    pair->service_ = fmt::format("velket-svc-{}", pid);
    pair->tablet_ = fmt::format("velket-tab-{}", pid);
    pair->tablet_link_ = fmt::format("vkt{}", pid);
    const std::string service_link = fmt::format("vks{}", pid);
    if (!run("ip netns add " + pair->service_)) {
        // The name is cleared so that the destructor does not try to delete a namespace that was
        // never made.
        pair->service_.clear();
        return std::unexpected("no network namespace support here (ip netns add failed)");
    }
    if (!run("ip netns add " + pair->tablet_)) {
        pair->tablet_.clear();
        return std::unexpected("no network namespace support here (ip netns add failed)");
    }
    const std::string& s = pair->service_;
    const std::string& t = pair->tablet_;
    const std::string& tl = pair->tablet_link_;
    // The && chain stops at the first failing step. The veth is created inside the service
    // namespace and its peer end is moved into the tablet namespace. Loopback is brought up only
    // on the service side.
    const bool made =
        run(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", s, service_link, tl, t)) &&
        run(fmt::format("ip -n {} addr add {}/30 dev {}", s, kServiceAddress, service_link)) &&
        run(fmt::format("ip -n {} addr add 10.213.0.2/30 dev {}", t, tl)) &&
        run(fmt::format("ip -n {} link set lo up", s)) &&
        run(fmt::format("ip -n {} link set {} up", s, service_link)) &&
        run(fmt::format("ip -n {} link set {} up", t, tl));
    // Returning here destroys the pair, whose destructor deletes both namespaces that were already
    // added.
    if (!made) return std::unexpected("could not set up a veth pair between the test's namespaces");
    return pair;
}

NetnsPair::~NetnsPair() {
    if (!service_.empty()) run("ip netns del " + service_);
    if (!tablet_.empty()) run("ip netns del " + tablet_);
}

// Only the tablet's end is set down. The result is just whether the ip command succeeded.
bool NetnsPair::cut_tablet_link() const { return run(fmt::format("ip -n {} link set {} down", tablet_, tablet_link_)); }

// setns changes the namespace of the calling thread only, so it runs on a fresh thread that is
// joined before returning. That keeps the caller unaffected and makes capturing `entered` by
// reference valid. If /run/netns/<ns> cannot be opened or setns fails, f never runs and the result
// is false.
bool NetnsPair::run_in(const std::string& ns, const std::function<void()>& f) {
    bool entered = false;
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) f();
    }).join();
    return entered;
}

}  // namespace qorvex::conn_test
