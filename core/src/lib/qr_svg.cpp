#include "lib/qr_svg.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

namespace qorvex::lib {

namespace {

constexpr int kQuietZone = 4;
// The page shows the code at this size; the module edge is rounded up so no
// module is blurred across pixel borders.
constexpr int kMinPicture = 260;

std::vector<qrcodegen::QrSegment> segments_for(std::string_view text) {
    // makeSegments reads a C string and would stop at the first NUL; such a
    // text goes into the code whole, as bytes.
    if (text.find('\0') != std::string_view::npos) {
        return {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
    }
    return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
}

std::string draw(const qrcodegen::QrCode& qr) {
    const int modules = qr.getSize() + 2 * kQuietZone;
    const int u = std::max(1, (kMinPicture + modules - 1) / modules);
    const int picture = u * modules;

    std::string out;
    auto sink = std::back_inserter(out);
    fmt::format_to(sink,
                   R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" )"
                   R"(viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
                   R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#ffffff"/><path fill="#0a1219" d=")",
                   picture);
    for (int row = 0; row < qr.getSize(); ++row) {
        const int y = (row + kQuietZone) * u;
        for (int col = 0; col < qr.getSize(); ++col) {
            if (!qr.getModule(col, row)) continue;
            const int x = (col + kQuietZone) * u;
            fmt::format_to(sink, "M{0} {1}h{2}v{2}H{0}V{1}", x, y, u);
        }
    }
    out += R"("/></svg>)";
    return out;
}

}  // namespace

std::string render_pairing_qr(std::string_view text) {
    try {
        // boostEcl false: the level stays M even where a higher one would fit
        // the same version.
        auto qr =
            qrcodegen::QrCode::encodeSegments(segments_for(text), qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        return draw(qr);
    } catch (const std::exception&) {
        // Too long for version 40 (data_too_long), a segment too long to
        // count, or memory: no code can be shown.
        return {};
    }
}

}  // namespace qorvex::lib
