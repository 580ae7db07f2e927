#pragma once
// The PC's identity as the tablet service holds it in memory: the short id
// and pairing key of identity.json and the TLS certificate and key. Reading
// and writing the files is the start-up's business (lib/identity.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/io_error.hpp"

namespace qorvex::host {

struct Identity {
    std::string id;
    std::array<std::uint8_t, 32> key{};  // the pairing key
    std::vector<std::uint8_t> cert_der;  // cert.der as read or made
    std::vector<std::uint8_t> key_der;   // key.der as read or made
};

// `count` bytes from OpenSSL's generator (one per thread, seeded and reseeded
// from the operating system). Fails only when the system gives no entropy.
IoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count);

}  // namespace qorvex::host
