/*
 * Loads this machine's identity from a data directory: an id and a 32-byte key from identity.json,
 * plus a DER certificate and private key from cert.der and key.der. When identity.json cannot be
 * read or parsed, a fresh one is made and written. When either DER file cannot be read, a new
 * self-signed pair is made and written. IdentityFileReader parses the JSON from SAX events, and
 * serialize_identity_file writes the object form that the reader accepts.
 */
#include "lib/identity.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "common/base64url.hpp"
#include "common/openssl_util.hpp"
#include "common/strict_json.hpp"
#include "lib/identity_cert.hpp"
#include "lib/identity_files.hpp"

namespace qorvex::lib {

namespace {

// Views the text's bytes in place for write_private_file.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Walks the parser's events once and keeps only "id" and "key" of the top
// level, so a repeated member is seen (a DOM would keep the last silently) and
// other members are skipped however deep they are.
class IdentityFileReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The object form needs both "id" and "key". The array form needs exactly two strings, giving
    // the id and then the key. A document with no object or array leaves top_ at None and yields
    // nothing.
    std::optional<IdentityFile> result() const {
        if (top_ == Top::Object && seen_id_ && seen_key_) return file_;
        if (top_ == Top::Array && elements_ == 2) return file_;
        return std::nullopt;
    }

    // Every scalar that is not a string passes null, so `value` can tell a JSON string from any
    // other value.
    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr); }
    bool number_integer(number_integer_t) override { return value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
    bool string(string_t& text) override { return value(&text); }
    bool binary(binary_t&) override { return value(nullptr); }

    bool start_object(std::size_t) override { return open(Top::Object); }
    bool start_array(std::size_t) override { return open(Top::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Only keys of the top-level object count, so the "id" in {"x":{"id":1}} is ignored. A second
    // top-level "id" or "key" stops the parse, and any other name clears target_ so that its value
    // is skipped.
    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        target_ = nullptr;
        if (name == "id") {
            if (seen_id_) return false;
            seen_id_ = true;
            target_ = &file_.id;
        } else if (name == "key") {
            if (seen_key_) return false;
            seen_key_ = true;
            target_ = &file_.key;
        }
        return true;
    }

    // Returning false on a syntax error makes the whole parse fail instead of recovering.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Top { None, Object, Array };

    // Whether a top-level member or element must be a text.
    bool wants_text() const { return top_ == Top::Array || target_ != nullptr; }

    // A scalar; `text` is null for anything but a JSON string.
    bool value(std::string* text) {
        if (depth_ == 0) return false;  // the whole file is one scalar
        if (depth_ > 1) return true;
        // In the array form, a third element or a non-string element fails. For example,
        // ["ab","cd"] sets the id to "ab" and the key to "cd".
        if (top_ == Top::Array) {
            if (elements_ == 2 || text == nullptr) return false;
            (elements_++ == 0 ? file_.id : file_.key) = std::move(*text);
            return true;
        }
        // target_ is cleared on each use, so a value can only fill the member whose key came right
        // before it.
        std::string* to = std::exchange(target_, nullptr);
        if (to == nullptr) return true;  // a member of no interest
        if (text == nullptr) return false;
        *to = std::move(*text);
        return true;
    }

    // An object or array inside a wanted member or array element fails the parse, while one under
    // an ignored member is walked and skipped.
    bool open(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1 && wants_text()) {
            return false;  // an object or array where a text belongs
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Top top_ = Top::None;
    std::size_t depth_ = 0;
    std::size_t elements_ = 0;
    bool seen_id_ = false;
    bool seen_key_ = false;
    std::string* target_ = nullptr;
    IdentityFile file_;
};

IoResult<IdentityFile> make_identity_file(const std::filesystem::path& data_dir) {
    // Four random bytes make the id and 32 make the key; either failure returns the generator's
    // error before anything is written.
    auto id = random_bytes(4);
    if (!id) return std::unexpected(id.error());
    auto key = random_bytes(32);
    if (!key) return std::unexpected(key.error());

    IdentityFile file;
    // Each byte prints as two lower-case hex digits with no separator, so the id is eight
    // characters long.
    file.id = fmt::format("{:02x}", fmt::join(*id, ""));
    file.key = base64url_encode(*key);
    auto text = serialize_identity_file(file);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_private_file(data_dir / "identity.json", as_bytes(*text)); !written) {
        return std::unexpected(written.error());
    }
    return file;
}

IoResult<IdentityFile> read_or_make_identity_file(const std::filesystem::path& data_dir) {
    if (auto bytes = read_private_file(data_dir / "identity.json")) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A file that parses is used as it stands, even if its key later fails to decode in
        // load_identity.
        if (auto file = parse_identity_file(text)) return *file;
    }
    return make_identity_file(data_dir);
}

}  // namespace

std::optional<IdentityFile> parse_identity_file(std::string_view text) {
    IdentityFileReader reader;
    if (!parse_strict_json(text, reader)) return std::nullopt;
    return reader.result();
}

IoResult<std::string> serialize_identity_file(const IdentityFile& file) {
    try {
        nlohmann::ordered_json json;
        json["id"] = file.id;
        json["key"] = file.key;
        // ordered_json keeps "id" before "key", and dump(2) indents by two spaces. dump throws on
        // invalid UTF-8 in a string, and that exception becomes an InvalidData error.
        return json.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(IoError(ErrorKind::InvalidData, e.what()));
    }
}

IoResult<Identity> load_identity(const std::filesystem::path& data_dir) {
    auto file = read_or_make_identity_file(data_dir);
    if (!file) return std::unexpected(file.error());

    auto key = base64url_decode(file->key);
    // A key that is not valid base64url or not 32 bytes long is an error here, not a reason to
    // make a new identity file. The size check also limits the copy below to 32 bytes.
    if (!key || key->size() != 32) return std::unexpected(IoError(ErrorKind::Other, std::string(kBadKeyText)));

    Identity identity;
    identity.id = std::move(file->id);
    std::copy(key->begin(), key->end(), identity.key.begin());

    auto cert = read_private_file(data_dir / "cert.der");
    auto private_key = read_private_file(data_dir / "key.der");
    // Both files must read; if either one is missing, a newly made pair replaces both.
    if (cert && private_key) {
        identity.cert_der = std::move(*cert);
        identity.key_der = std::move(*private_key);
        return identity;
    }

    // Both are made together: a certificate without its own key is useless.
    auto made = make_self_signed_certificate();
    if (!made) return std::unexpected(made.error());
    // cert.der is written first. If writing key.der then fails, the error is returned with the new
    // cert.der already on disk, and the next load, finding no key.der, makes a new pair again.
    if (auto written = write_private_file(data_dir / "cert.der", made->cert_der); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_private_file(data_dir / "key.der", made->key_der); !written) {
        return std::unexpected(written.error());
    }
    identity.cert_der = std::move(made->cert_der);
    identity.key_der = std::move(made->key_der);
    return identity;
}

}  // namespace qorvex::lib
