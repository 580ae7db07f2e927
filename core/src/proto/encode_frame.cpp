// A writer of our own rather than a JSON library's: the tablet app compares
// frames byte for byte in its tests, so member order and the exact set of
// escapes are fixed, and a hand-written writer also cannot fail.
#include <charconv>

#include "proto/messages.hpp"

namespace qorvex::proto {

namespace {

// Builds one frame in wire order. The constructor writes the opening brace and the "t" member,
// each member call appends one pair, and finish closes the object and must come last.
class FrameWriter {
public:
    explicit FrameWriter(std::string_view tag) {
        out_.reserve(64);
        out_ += "{\"t\":";
        quoted(tag);
    }

    FrameWriter& text(std::string_view name, std::string_view value) {
        member(name);
        quoted(value);
        return *this;
    }

    FrameWriter& number(std::string_view name, std::uint64_t value) {
        member(name);
        // Twenty digits hold the largest uint64_t (18446744073709551615), so to_chars always has
        // room and its error is never set.
        char digits[20];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
        return *this;
    }

    FrameWriter& boolean(std::string_view name, bool value) {
        member(name);
        out_ += value ? "true" : "false";
        return *this;
    }

    std::string finish() {
        out_ += "}\n";
        return std::move(out_);
    }

private:
    // The tag is always written first, so every later member can start with a comma.
    void member(std::string_view name) {
        out_ += ',';
        quoted(name);
        out_ += ':';
    }

    void quoted(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (char c : s) {
            auto b = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                default:
                    if (b < 0x20) {
                        out_ += "\\u00";
                        out_ += kHex[b >> 4];
                        out_ += kHex[b & 0xF];
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }

    std::string out_;
};

// Has one overload for each Down alternative, for std::visit; the order of the calls in each chain
// is the member order on the wire.
struct Encoder {
    std::string operator()(const down::Hello& m) const {
        return FrameWriter("hello")
            .number("v", m.v)
            .text("velket", m.velket)
            .text("name", m.name)
            .text("nonce", m.nonce)
            .finish();
    }
    std::string operator()(const down::Ready& m) const { return FrameWriter("ready").text("role", m.role).finish(); }
    std::string operator()(const down::Denied& m) const { return FrameWriter("denied").text("why", m.why).finish(); }
    std::string operator()(const down::Ack& m) const {
        FrameWriter w("ack");
        w.number("seq", m.seq).text("r", m.r);
        // The key member is optional on the wire, so an empty key is left out instead of being
        // sent as "".
        if (!m.key.empty()) w.text("key", m.key);
        return w.finish();
    }
    std::string operator()(const down::Status& m) const {
        return FrameWriter("status")
            .text("game", m.game)
            .boolean("service", m.service)
            .text("binds", m.binds)
            .number("held", m.held)
            .finish();
    }
    std::string operator()(const down::Saw& m) const { return FrameWriter("saw").text("action", m.action).finish(); }
};

}  // namespace

// For example, Ready{"pad"} gives {"t":"ready","role":"pad"} followed by LF.
std::string encode_frame(const Down& message) { return std::visit(Encoder{}, message); }

}  // namespace qorvex::proto
