/*
 * Holds the parts of read_frame that do not touch the stream. append_line_part copies buffered
 * bytes up to the first LF within the remaining budget, and finish_frame judges the gathered line
 * after read_frame stops.
 */
#include "proto/frame_reader.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace qorvex::proto {

LinePart append_line_part(std::string_view buffered, std::size_t budget, std::string& line) {
    auto window = buffered.substr(0, budget);
    auto lf = window.find('\n');
    if (lf != std::string_view::npos) {
        line.append(window.substr(0, lf + 1));
        return {lf + 1, true};
    }
    line.append(window);
    return {window.size(), false};
}

FrameResult finish_frame(std::string line) {
    if (auto fault = find_utf8_fault(line)) {
        if (fault->length) {
            return std::unexpected(
                IoError(ErrorKind::InvalidData,
                        fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index)));
        }
        return std::unexpected(
            IoError(ErrorKind::InvalidData, fmt::format("incomplete utf-8 byte sequence from index {}", fault->index)));
    }
    // The UTF-8 check comes first, so only an empty line reaches here, meaning the stream ended
    // before any byte.
    if (line.empty()) return std::nullopt;
    // A line without its LF means either the budget ran out or the stream ended mid-line; both are
    // reported as too long.
    if (line.back() != '\n') return std::unexpected(IoError(ErrorKind::Other, "line too long"));
    return line;
}

}  // namespace qorvex::proto
