#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zbar.h>

#include "lib/qr_svg.hpp"

namespace qorvex::lib {

namespace {

// The drawing as read back from the markup: the picture's size, the module
// edge and the dark modules as a grid over the whole picture (quiet zone
// included).
struct Drawing {
    int size = 0;
    int unit = 0;
    int modules = 0;
    std::vector<bool> dark;
};

// Reads a decimal number at text[pos], moving pos past it.
std::optional<int> number(std::string_view text, std::size_t& pos) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + pos) return std::nullopt;
    pos = static_cast<std::size_t>(end - text.data());
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Parses the markup strictly: the fixed frame around the path, and path
// groups "Mx yhuvuHxVy" that each fill one whole module outside the quiet
// zone, in row-major order. Fails the test on anything else.
std::optional<Drawing> parse(const std::string& svg) {
    const std::string open = R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")";
    if (!svg.starts_with(open)) {
        ADD_FAILURE() << "root element: " << svg.substr(0, 80);
        return std::nullopt;
    }
    std::size_t pos = open.size();
    Drawing d;
    d.size = number(svg, pos).value_or(0);
    const std::string frame = fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
        R"(shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#ffffff"/>)"
        R"(<path fill="#0a1219" d=")",
        d.size);
    const std::string close = R"("/></svg>)";
    if (!svg.starts_with(frame) || !svg.ends_with(close)) {
        ADD_FAILURE() << "frame: " << svg.substr(0, 300) << " ... "
                      << svg.substr(svg.size() - std::min<size_t>(20, svg.size()));
        return std::nullopt;
    }
    const std::string_view path(svg.data() + frame.size(), svg.size() - frame.size() - close.size());
    long previous = -1;
    for (pos = 0; pos < path.size();) {
        int x = 0, y = 0, h = 0, v = 0, back_x = 0, back_y = 0;
        bool ok = expect(path, pos, 'M');
        auto read = [&](int& out) {
            auto n = number(path, pos);
            if (!n) ok = false;
            out = n.value_or(0);
        };
        if (ok) read(x);
        ok = ok && expect(path, pos, ' ');
        if (ok) read(y);
        ok = ok && expect(path, pos, 'h');
        if (ok) read(h);
        ok = ok && expect(path, pos, 'v');
        if (ok) read(v);
        ok = ok && expect(path, pos, 'H');
        if (ok) read(back_x);
        ok = ok && expect(path, pos, 'V');
        if (ok) read(back_y);
        if (!ok) {
            ADD_FAILURE() << "path group at " << pos << ": " << path.substr(pos > 20 ? pos - 20 : 0, 60);
            return std::nullopt;
        }
        if (d.unit == 0) {
            d.unit = h;
            if (d.unit <= 0 || d.size % d.unit != 0) {
                ADD_FAILURE() << "module edge " << h << " in " << d.size;
                return std::nullopt;
            }
            d.modules = d.size / d.unit;
            d.dark.assign(static_cast<std::size_t>(d.modules * d.modules), false);
        }
        const int u = d.unit;
        const long here = static_cast<long>(y) * d.size + x;
        const bool square = h == u && v == u && back_x == x && back_y == y && x % u == 0 && y % u == 0;
        const bool inside = x >= 4 * u && y >= 4 * u && x < d.size - 4 * u && y < d.size - 4 * u;
        if (!square || !inside || here <= previous) {
            ADD_FAILURE() << fmt::format("group M{} {}h{}v{}H{}V{} (edge {}, picture {})", x, y, h, v, back_x, back_y,
                                         u, d.size);
            return std::nullopt;
        }
        previous = here;
        d.dark[static_cast<std::size_t>((y / u) * d.modules + x / u)] = true;
    }
    if (d.unit == 0) {
        ADD_FAILURE() << "no dark module";
        return std::nullopt;
    }
    return d;
}

// Draws the module grid into an 8-bit grey image with `scale` pixels a module
// and asks zbar what it reads there.
std::vector<std::string> scan(const Drawing& d, int scale = 4) {
    using namespace zbar;  // zbar.h declares its C interface in this namespace under C++
    const int side = d.modules * scale;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side * side), 255);
    for (int row = 0; row < d.modules; ++row) {
        for (int col = 0; col < d.modules; ++col) {
            if (!d.dark[static_cast<std::size_t>(row * d.modules + col)]) continue;
            for (int py = row * scale; py < (row + 1) * scale; ++py) {
                for (int px = col * scale; px < (col + 1) * scale; ++px)
                    pixels[static_cast<std::size_t>(py * side + px)] = 0;
            }
        }
    }
    std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(zbar_image_scanner_create(),
                                                                                         zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The bytes as encoded, not guessed at and converted to another charset.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> image(zbar_image_create(), zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(side), static_cast<unsigned>(side));
    zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    std::vector<std::string> found;
    if (zbar_scan_image(scanner.get(), image.get()) > 0) {
        for (auto* s = zbar_image_first_symbol(image.get()); s != nullptr; s = zbar_symbol_next(s)) {
            found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        }
    }
    return found;
}

// The error-correction level from the format information beside the top-left
// finder pattern: the two top bits of the 15, read at (0, 8) and (1, 8) after
// removing the standard's mask 101010000010010.
char level(const Drawing& d) {
    auto module = [&](int col, int row) { return d.dark[static_cast<std::size_t>((row + 4) * d.modules + col + 4)]; };
    const int bits = ((module(0, 8) ? 1 : 0) ^ 1) << 1 | ((module(1, 8) ? 1 : 0) ^ 0);
    return "MLHQ"[bits];
}

const std::string kUri =
    "qorvex://pair?v=1&id=0a1b2c3d&n=DESKTOP-4F2K9A&p=2943&h=192.168.1.20,10.0.0.5"
    "&f=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    "&k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

}  // namespace

TEST(PairingQr, ScansBackAsThePairingUri) {
    const auto svg = render_pairing_qr(kUri);
    auto drawing = parse(svg);
    ASSERT_TRUE(drawing);
    EXPECT_EQ(level(*drawing), 'M');
    EXPECT_EQ(scan(*drawing), std::vector<std::string>{kUri});
}

TEST(PairingQr, SizesThePictureByVersionAtLevelM) {
    // Lowercase text goes into one byte segment; level-M byte capacities:
    // version 1 holds 14, 2 holds 26, 9 holds 180, 10 holds 213, 40 holds 2331.
    struct Case {
        std::size_t length;
        int size;
        int unit;
    };
    const Case cases[] = {
        {0, 261, 9}, {14, 261, 9}, {15, 264, 8}, {180, 305, 5}, {181, 260, 4}, {213, 260, 4}, {2331, 370, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        const auto svg = render_pairing_qr(text);
        auto drawing = parse(svg);
        ASSERT_TRUE(drawing);
        EXPECT_EQ(drawing->size, c.size);
        EXPECT_EQ(drawing->unit, c.unit);
        // Never raised to a stronger level where the version has room.
        EXPECT_EQ(level(*drawing), 'M');
        if (c.length > 0) {
            EXPECT_EQ(scan(*drawing), std::vector<std::string>{text});
        }
    }
}

TEST(PairingQr, GivesNothingForTextBeyondVersion40) {
    EXPECT_EQ(render_pairing_qr(std::string(2332, 'a')), "");
    EXPECT_EQ(render_pairing_qr(std::string(1 << 20, 'a')), "");
    // A pairing URI whose configured name is far too long.
    EXPECT_EQ(render_pairing_qr(kUri + std::string(3000, 'n')), "");
}

TEST(PairingQr, EncodesTextPastAnEmbeddedNul) {
    const std::string text("before\0after", 12);
    auto drawing = parse(render_pairing_qr(text));
    ASSERT_TRUE(drawing);
    EXPECT_EQ(scan(*drawing), std::vector<std::string>{text});
}

}  // namespace qorvex::lib
