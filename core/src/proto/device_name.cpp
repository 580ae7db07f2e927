/*
 * Builds a tablet's listed name by walking the text one UTF-8 scalar at a time, copying the bytes
 * of each valid non-control scalar unchanged and stopping after 40 kept characters.
 */
#include "common/utf8.hpp"
#include "proto/messages.hpp"

namespace qorvex::proto {

namespace {
constexpr std::size_t kMaxNameChars = 40;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

std::string clean_device_name(std::string_view device) {
    std::string out;
    std::size_t kept = 0;
    while (!device.empty() && kept < kMaxNameChars) {
        auto step = next_scalar(device);
        if (step.scalar && !is_control(*step.scalar)) {
            out.append(device.substr(0, step.size));
            ++kept;
        }
        // A step without a scalar is still skipped by its size, so invalid bytes are dropped.
        device.remove_prefix(step.size);
    }
    return out;
}

}  // namespace qorvex::proto
