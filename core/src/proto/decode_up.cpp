// Tablet lines are read with nlohmann/json's SAX interface through the
// shared strict reader (common/strict_json.hpp): the lexer already rejects
// lone surrogate escapes, raw control characters and bad UTF-8, keeps
// unsigned, signed and fractional numbers apart, and is not recursive, so
// deep nesting cannot exhaust the stack. What is left (duplicate members and
// unlimited depth) is refused here.
#include <array>
#include <optional>
#include <vector>

#include "common/strict_json.hpp"
#include "proto/messages.hpp"

namespace qorvex::proto {

namespace {

constexpr int kMaxDepth = 127;

// A top-level member or element, as far as a field can use it.
struct Value {
    enum class Kind { Text, Unsigned, Other } kind = Kind::Other;
    std::string text;
    std::uint64_t number = 0;
};

struct Member {
    std::string name;
    Value value;
};

// Collects the members (object form) or elements (array form) of the
// outermost value; nested values are only counted for depth.
class TopLevelSax {
public:
    using json = nlohmann::json;

    bool null() { return scalar({}); }
    bool boolean(bool) { return scalar({}); }
    bool number_integer(json::number_integer_t) { return scalar({}); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar({Value::Kind::Unsigned, {}, v}); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar({}); }
    bool string(json::string_t& s) { return scalar({Value::Kind::Text, std::move(s), 0}); }
    bool binary(json::binary_t&) { return scalar({}); }

    bool start_object(std::size_t) { return open(Form::Object); }
    bool start_array(std::size_t) { return open(Form::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (depth_ == 1) {
            if (name == "t") {
                if (seen_tag_) return fail("second \"t\"");
                seen_tag_ = true;
            }
            members_.push_back({std::move(name), {}});
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

    enum class Form { None, Object, Array };
    Form form() const { return form_; }
    std::vector<Member>& members() { return members_; }
    std::optional<std::string>& error() { return error_; }

private:
    bool fail(std::string text) {
        if (!error_) error_ = std::move(text);
        return false;
    }

    // A value at the top level of the message fills its member or element.
    bool scalar(Value v) {
        if (depth_ == 0) return fail("not an object or array");
        if (depth_ == 1) place(std::move(v));
        return true;
    }

    bool open(Form form) {
        if (depth_ == 0) form_ = form;
        if (depth_ == 1) place({});
        if (++depth_ > kMaxDepth) return fail("nested too deep");
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    void place(Value v) {
        if (form_ == Form::Object) {
            members_.back().value = std::move(v);
        } else {
            members_.push_back({{}, std::move(v)});
        }
    }

    int depth_ = 0;
    Form form_ = Form::None;
    bool seen_tag_ = false;
    std::vector<Member> members_;
    std::optional<std::string> error_;
};

enum class Tag { Auth, Press, Down, Up, Ping };

std::optional<Tag> tag_of(const Value& v) {
    if (v.kind != Value::Kind::Text) return std::nullopt;
    if (v.text == "auth") return Tag::Auth;
    if (v.text == "press") return Tag::Press;
    if (v.text == "down") return Tag::Down;
    if (v.text == "up") return Tag::Up;
    if (v.text == "ping") return Tag::Ping;
    return std::nullopt;
}

using Decoded = std::expected<Up, DecodeError>;

Decoded failed(std::string text) { return std::unexpected(DecodeError{std::move(text)}); }

// Reads the fields of one variant: by name in the object form, by position
// after the tag in the array form. Members that name no field are ignored.
class FieldReader {
public:
    FieldReader(TopLevelSax::Form form, std::vector<Member>& members) : form_(form), members_(members) {}

    // The array form may hold at most this many fields after its tag.
    bool at_most(std::size_t fields) {
        if (form_ == TopLevelSax::Form::Array && members_.size() - 1 > fields) return fail("too many elements");
        return true;
    }

    bool seq(const char* name, std::size_t position, std::uint64_t& out) {
        Value* v = nullptr;
        if (!find(name, position, v)) return false;
        if (!v) return fail(std::string("missing ") + name);
        if (v->kind != Value::Kind::Unsigned) return fail(std::string(name) + " is not an unsigned integer");
        out = v->number;
        return true;
    }

    bool text(const char* name, std::size_t position, bool required, std::string& out) {
        Value* v = nullptr;
        if (!find(name, position, v)) return false;
        if (!v) return required ? fail(std::string("missing ") + name) : true;
        if (v->kind != Value::Kind::Text) return fail(std::string(name) + " is not a string");
        out = std::move(v->text);
        return true;
    }

    std::string error;

private:
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }

    bool find(const char* name, std::size_t position, Value*& out) {
        out = nullptr;
        if (form_ == TopLevelSax::Form::Array) {
            if (position < members_.size()) out = &members_[position].value;
            return true;
        }
        for (auto& m : members_) {
            if (m.name != name) continue;
            if (out) return fail(std::string(name) + " given twice");
            out = &m.value;
        }
        return true;
    }

    TopLevelSax::Form form_;
    std::vector<Member>& members_;
};

Decoded build(Tag tag, FieldReader& f) {
    auto bad = [&] { return failed(std::move(f.error)); };
    switch (tag) {
        case Tag::Auth: {
            up::Auth m;
            if (!f.at_most(3) || !f.text("role", 1, true, m.role) || !f.text("mac", 2, true, m.mac) ||
                !f.text("device", 3, false, m.device)) {
                return bad();
            }
            return m;
        }
        case Tag::Press:
        case Tag::Down: {
            std::uint64_t seq = 0;
            std::string action, key;
            if (!f.at_most(3) || !f.seq("seq", 1, seq) || !f.text("action", 2, true, action) ||
                !f.text("key", 3, false, key)) {
                return bad();
            }
            if (tag == Tag::Press) return up::Press{seq, std::move(action), std::move(key)};
            return up::Down{seq, std::move(action), std::move(key)};
        }
        case Tag::Up: {
            up::Up m;
            if (!f.at_most(2) || !f.seq("seq", 1, m.seq) || !f.text("action", 2, true, m.action)) return bad();
            return m;
        }
        case Tag::Ping: {
            up::Ping m;
            if (!f.at_most(1) || !f.seq("seq", 1, m.seq)) return bad();
            return m;
        }
    }
    return failed("unknown tag");
}

Decoded decode(std::string_view frame) {
    TopLevelSax sax;
    if (!parse_strict_json(frame, sax) || sax.error()) return failed(sax.error().value_or("not JSON"));

    auto& members = sax.members();
    std::optional<Tag> tag;
    if (sax.form() == TopLevelSax::Form::Object) {
        for (const auto& m : members) {
            if (m.name == "t") tag = tag_of(m.value);
        }
    } else if (!members.empty()) {
        tag = tag_of(members.front().value);
    }
    if (!tag) return failed("no known \"t\"");

    FieldReader fields(sax.form(), members);
    return build(*tag, fields);
}

}  // namespace

std::expected<Up, DecodeError> decode_up(std::string_view frame) {
    try {
        return decode(frame);
    } catch (const std::exception& e) {
        // The reader reports its errors through the handler; this only guards
        // against anything else (memory) escaping into the connection.
        return failed(e.what());
    }
}

}  // namespace qorvex::proto
