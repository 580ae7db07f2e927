#pragma once
// Two network namespaces of the test's own, joined by a veth pair: the
// service's side (10.213.0.1) and the tablet's side (10.213.0.2). Taking the
// tablet's link down makes the tablet vanish at the TCP level: nothing it
// sends or answers arrives any more, and nothing tells the service so.
// Needs root and iproute2; nothing outside the two namespaces is touched.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace qorvex::conn_test {

class NetnsPair {
public:
    static constexpr const char* kServiceAddress = "10.213.0.1";

    // The pair, or why it cannot be made here (the test is then skipped).
    static std::expected<std::unique_ptr<NetnsPair>, std::string> make();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Runs f on a thread inside one of the namespaces. Sockets (and threads)
    // made there stay in it.
    // False when the thread could not enter the namespace (f did not run).
    bool in_service(const std::function<void()>& f) const { return run_in(service_, f); }
    bool in_tablet(const std::function<void()>& f) const { return run_in(tablet_, f); }

    // Takes the tablet's end of the link down.
    bool cut_tablet_link() const;

private:
    NetnsPair() = default;
    static bool run_in(const std::string& ns, const std::function<void()>& f);

    std::string service_;
    std::string tablet_;
    std::string tablet_link_;
};

}  // namespace qorvex::conn_test
