// What one poll of the status window costs: the QR drawing of a pairing URI,
// and the URI with its host selection. It runs on the window's own thread
// once a second while the window is open.
#include <benchmark/benchmark.h>

#include <numeric>
#include <string>
#include <vector>

#include "lib/hosts.hpp"
#include "lib/pairing.hpp"
#include "lib/qr_svg.hpp"

namespace {

using qorvex::lib::InterfaceAddress;

// A certificate of about the size that identity start-up makes (P-256, self-signed).
std::vector<std::uint8_t> fake_cert() {
    std::vector<std::uint8_t> cert(400);
    std::iota(cert.begin(), cert.end(), 0);
    return cert;
}

std::vector<std::uint8_t> fake_key() {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), 100);
    return key;
}

// A gaming PC with Wi-Fi, Ethernet, a VPN and a virtual-machine switch.
const std::vector<InterfaceAddress> kAdapters{
    InterfaceAddress::other_family(),     InterfaceAddress::v4(10, 8, 0, 14),    InterfaceAddress::v4(127, 0, 0, 1),
    InterfaceAddress::other_family(),     InterfaceAddress::v4(192, 168, 1, 20), InterfaceAddress::v4(169, 254, 3, 9),
    InterfaceAddress::v4(172, 26, 48, 1), InterfaceAddress::v4(192, 168, 56, 1), InterfaceAddress::v4(100, 88, 1, 2),
};

void BM_RenderPairingQr(benchmark::State& state) {
    const auto uri =
        qorvex::lib::pairing_uri("0a1b2c3d", "DESKTOP-4F2K9A", 2943,
                                 std::vector<std::string>{"192.168.1.20", "10.0.0.5"}, fake_cert(), fake_key());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto svg = qorvex::lib::render_pairing_qr(uri);
        bytes = svg.size();
        benchmark::DoNotOptimize(svg);
    }
    state.counters["uri_bytes"] = static_cast<double>(uri.size());
    state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPairingQr);

void BM_PairingUriWithHosts(benchmark::State& state) {
    const auto cert = fake_cert();
    const auto key = fake_key();
    for (auto _ : state) {
        const auto hosts = qorvex::lib::select_hosts(kAdapters);
        auto uri = qorvex::lib::pairing_uri("0a1b2c3d", "DESKTOP-4F2K9A", 2943, hosts, cert, key);
        benchmark::DoNotOptimize(uri);
    }
}
BENCHMARK(BM_PairingUriWithHosts);

// The same with the system's own interface list, as a poll really does it.
void BM_HostAddressesFromSystem(benchmark::State& state) {
    for (auto _ : state) {
        auto hosts = qorvex::lib::host_addresses();
        benchmark::DoNotOptimize(hosts);
    }
}
BENCHMARK(BM_HostAddressesFromSystem);

}  // namespace

BENCHMARK_MAIN();
