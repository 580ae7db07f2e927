/*
 * Tests load_identity against a temporary folder holding identity.json, cert.der and key.der. It
 * covers creating all three as owner-only files, reusing them as they are, replacing an unreadable
 * identity.json while keeping the certificate, refusing a bad key, narrowing permissions, remaking
 * both certificate files when one is gone, and the order in which writes stop on failure. Smaller
 * tests pin the exact identity.json text from serialize_identity_file, the errors of random_bytes,
 * and the folder modes create_data_dir sets.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include "common/base64url.hpp"
#include "lib/identity.hpp"
#include "lib/identity_files.hpp"
#include "support/temp_dir.hpp"

namespace qorvex::lib {

namespace {

namespace fs = std::filesystem;

// Binary mode with rdbuf copies every byte, NULs and CRs included, so written and read-back
// contents can be compared exactly.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    auto text = read_text(path);
    return {text.begin(), text.end()};
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits that st_mode also holds.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A valid 43-character pairing key text (32 bytes).
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Returns a default Identity on failure, so the calling test reports mismatches instead of reading
// an empty result.
Identity load_ok(const fs::path& dir) {
    auto identity = load_identity(dir);
    EXPECT_TRUE(identity) << identity.error().text;
    return identity ? *identity : Identity{};
}

// The exact layout of a freshly written identity.json: two-space indent, an 8-digit lowercase hex
// id, a 43-character base64url key, and no newline after the closing brace. Group 1 captures the
// id and group 2 the key.
const std::regex kWrittenFile(R"re(\{\n  "id": "([0-9a-f]{8})",\n  "key": "([A-Za-z0-9_-]{43})"\n\})re");

}  // namespace

// Starting from an empty folder, the test checks that the returned identity matches what was
// written on disk.
TEST(LoadIdentity, EmptyFolderMakesAllThreeFilesPrivate) {
    test::TempDir dir;
    Identity identity = load_ok(dir.path());

    std::string json = read_text(dir / "identity.json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(json, m, kWrittenFile)) << json;
    EXPECT_EQ(identity.id, m[1].str());
    // The key text in the file must decode to exactly the bytes held in identity.key.
    auto key = base64url_decode(m[2].str());
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::equal(key->begin(), key->end(), identity.key.begin(), identity.key.end()));

    EXPECT_EQ(identity.cert_der, read_bytes(dir / "cert.der"));
    EXPECT_EQ(identity.key_der, read_bytes(dir / "key.der"));
    EXPECT_EQ(identity.key_der.size(), 138u);
    // All three files are expected at 0600, so only the owner can read or write them.
    for (const char* name : {"identity.json", "cert.der", "key.der"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

// The second load must return the same values and leave identity.json byte-for-byte as it was.
TEST(LoadIdentity, SecondLoadGivesTheSameIdentityAndWritesNothing) {
    test::TempDir dir;
    Identity first = load_ok(dir.path());
    auto json = read_text(dir / "identity.json");
    Identity second = load_ok(dir.path());
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.key, first.key);
    EXPECT_EQ(second.cert_der, first.cert_der);
    EXPECT_EQ(second.key_der, first.key_der);
    EXPECT_EQ(read_text(dir / "identity.json"), json);
}

// Each text is a file that must be rejected. The cases cover empty or non-object content, missing
// or mistyped members, trailing data, a trailing comma, a repeated id or key (even with equal
// values), a BOM, form feed, invalid UTF-8, a comment, arrays of the wrong shape, data after a
// NUL, and a number in place of the key string.
TEST(LoadIdentity, UnparsableIdentityFileIsReplacedAndCertificateKept) {
    const std::string k = "\"" + kKey + "\"";
    const std::string cases[] = {
        "",
        " \n",
        "{}",
        "[]",
        "null",
        "\"cafe0001\"",
        "{\"id\":\"cafe0001\"}",
        "{\"key\":" + k + "}",
        "{\"id\":12,\"key\":" + k + "}",
        "{\"id\":null,\"key\":" + k + "}",
        "{\"id\":{\"x\":\"cafe0001\"},\"key\":" + k + "}",
        "{\"id\":\"cafe0001\",\"key\":[" + k + "]}",
        "{\"id\":\"cafe0001\",\"key\":" + k + "} x",
        "{\"id\":\"cafe0001\",\"key\":" + k + "}{}",
        "{\"id\":\"cafe0001\",\"key\":" + k + ",}",
        "{\"id\":\"cafe0001\",\"id\":\"cafe0002\",\"key\":" + k + "}",
        "{\"id\":\"cafe0001\",\"key\":" + k + ",\"key\":" + k + "}",
        "\xEF\xBB\xBF{\"id\":\"cafe0001\",\"key\":" + k + "}",
        "\f{\"id\":\"cafe0001\",\"key\":" + k + "}",
        "{\"id\":\"caf\xE9\",\"key\":" + k + "}",
        "{\"id\":\"cafe0001\",\"key\":" + k + "}\n// note",
        "[\"cafe0001\"]",
        "[\"cafe0001\"," + k + ",\"more\"]",
        "[\"cafe0001\",1]",
        "[[\"cafe0001\"]," + k + "]",
        // a NUL byte does not end the file early
        "{\"id\":\"cafe0001\",\"key\":" + k + "}" + std::string(1, '\0') + "garbage",
        "{\"id\":\"cafe0001\",\"key\":" + k + "}" + std::string(1, '\0'),
        "{\"id\":\"cafe0001\",\"key\":1e400}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        Identity before = load_ok(dir.path());
        // The file is set to 0644 before reloading, so the check that follows shows the
        // replacement is written owner-only.
        write_text(dir / "identity.json", text);
        ::chmod((dir / "identity.json").c_str(), 0644);

        Identity after = load_ok(dir.path());
        std::string json = read_text(dir / "identity.json");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(json, m, kWrittenFile)) << json;
        EXPECT_EQ(after.id, m[1].str());
        // A new id is drawn rather than salvaged from the rejected text, while cert.der and
        // key.der from the first load are kept.
        EXPECT_NE(after.id, "cafe0001");
        EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
        EXPECT_EQ(after.cert_der, before.cert_der);
        EXPECT_EQ(after.key_der, before.key_der);
    }
}

// Accepted forms include members in any order, extra members, nested id/key values that are
// ignored, a repeated name other than id or key, a two-element array, any id text including empty,
// JSON escapes, and surrounding JSON whitespace.
TEST(LoadIdentity, AcceptedIdentityFileIsUsedAndLeftAsItIs) {
    const std::string k = "\"" + kKey + "\"";
    const std::pair<std::string, std::string> cases[] = {
        {"{\"id\":\"cafe0001\",\"key\":" + k + "}", "cafe0001"},
        {"{\"key\":" + k + ",\"id\":\"cafe0001\",\"extra\":1}", "cafe0001"},
        // "id" and "key" inside another member are not the identity's
        {"{\"extra\":{\"id\":\"nope\",\"key\":[1]},\"key\":" + k + ",\"id\":\"cafe0001\"}", "cafe0001"},
        {"{\"x\":1,\"x\":[],\"id\":\"cafe0001\",\"key\":" + k + "}", "cafe0001"},
        // numbers beyond the range of a double are skipped like any other value
        {"{\"big\":1e400,\"id\":\"cafe0001\",\"more\":[-1e999,{\"x\":1E+400}],\"key\":" + k + "}", "cafe0001"},
        {"[\"cafe0001\"," + k + "]", "cafe0001"},
        {"{\"id\":\"\",\"key\":" + k + "}", ""},
        {"{\"id\":\"not hex at all, any text\",\"key\":" + k + "}", "not hex at all, any text"},
        {"{\"id\":\"\\u0041b\\n\",\"key\":" + k + "}", "Ab\n"},
        {" \t\r\n{ \"id\" : \"cafe0001\" ,\n \"key\" : " + k + " }\r\n\t ", "cafe0001"},
    };
    // Each folder starts with only identity.json, so the 138-byte key_der shows the certificate
    // files were still created, while identity.json itself must stay untouched.
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        write_text(dir / "identity.json", text);
        Identity identity = load_ok(dir.path());
        EXPECT_EQ(identity.id, id);
        EXPECT_EQ(base64url_encode(identity.key), kKey);
        EXPECT_EQ(read_text(dir / "identity.json"), text);
        EXPECT_EQ(identity.key_der.size(), 138u);
    }
}

// A wider mode on an existing file is narrowed to 0600 without rewriting its contents, as the
// unchanged identity.json text shows.
TEST(LoadIdentity, FilesFoundOpenToOthersAreNarrowedToTheOwner) {
    test::TempDir dir;
    const Identity first = load_ok(dir.path());
    const std::pair<const char*, unsigned> modes[] = {{"identity.json", 0644}, {"cert.der", 0666}, {"key.der", 0644}};
    for (const auto& [name, mode] : modes) ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
    const auto json = read_text(dir / "identity.json");

    const Identity second = load_ok(dir.path());
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.key_der, first.key_der);
    EXPECT_EQ(read_text(dir / "identity.json"), json);
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode_of(dir / name), 0600u) << name;

    // Narrowing only takes away: an owner-only file stays as it is.
    ASSERT_EQ(::chmod((dir / "key.der").c_str(), 0400), 0);
    load_ok(dir.path());
    EXPECT_EQ(mode_of(dir / "key.der"), 0400u);
}

// A key that fails to decode ends the load with the error shown. No certificate file appears, so
// the key is checked before either certificate file is written.
TEST(LoadIdentity, BadKeyStopsTheLoadAndTouchesNothing) {
    // A 32-byte key is exactly 43 characters, since 43 × 6 = 258 bits, leaving 2 spare bits that
    // must be zero. 42 characters give 252 bits, which is 31 bytes, and 44 give 264 bits, which is
    // 33 bytes. '+' is not in the base64url alphabet.
    const std::string cases[] = {
        kKey + "=",                                  // padding
        kKey.substr(0, 42) + "0=",                   // padding in place of a character
        kKey + "A",                                  // 44 characters: 33 bytes
        kKey.substr(0, 42),                          // 31 bytes
        kKey.substr(0, 42) + "9",                    // spare bits not zero
        kKey.substr(0, 10) + "+" + kKey.substr(11),  // outside the alphabet
        kKey.substr(0, 10) + " " + kKey.substr(11),  // white space inside
        "",
    };
    for (const auto& key : cases) {
        SCOPED_TRACE(key);
        test::TempDir dir;
        const std::string text = "{\"id\":\"cafe0001\",\"key\":\"" + key + "\"}";
        write_text(dir / "identity.json", text);
        auto identity = load_identity(dir.path());
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().kind, ErrorKind::Other);
        EXPECT_EQ(identity.error().text, "identity.json has a bad key");
        EXPECT_EQ(read_text(dir / "identity.json"), text);
        EXPECT_FALSE(fs::exists(dir / "cert.der"));
        EXPECT_FALSE(fs::exists(dir / "key.der"));
    }
}

// The two certificate files are treated as a pair: losing either one remakes both, while the id,
// key and identity.json stay as they were.
TEST(LoadIdentity, EitherCertificateFileMissingMakesBothAnew) {
    for (const char* missing : {"key.der", "cert.der"}) {
        SCOPED_TRACE(missing);
        test::TempDir dir;
        Identity before = load_ok(dir.path());
        auto json = read_text(dir / "identity.json");
        fs::remove(dir / missing);
        // the survivor was readable by others; its rewrite makes it private
        const char* other = std::string_view(missing) == "key.der" ? "cert.der" : "key.der";
        ::chmod((dir / other).c_str(), 0644);

        Identity after = load_ok(dir.path());
        EXPECT_NE(after.cert_der, before.cert_der);
        EXPECT_NE(after.key_der, before.key_der);
        EXPECT_EQ(after.cert_der, read_bytes(dir / "cert.der"));
        EXPECT_EQ(after.key_der, read_bytes(dir / "key.der"));
        EXPECT_EQ(mode_of(dir / other), 0600u);
        EXPECT_EQ(after.id, before.id);
        EXPECT_EQ(after.key, before.key);
        EXPECT_EQ(read_text(dir / "identity.json"), json);
    }
}

// The certificate files' contents are not validated. An empty cert.der and a key.der holding plain
// text are returned exactly as read.
TEST(LoadIdentity, ReadableCertificateFilesAreUsedWhateverTheyHold) {
    test::TempDir dir;
    Identity before = load_ok(dir.path());
    write_text(dir / "cert.der", "");
    write_text(dir / "key.der", "not a key");
    Identity after = load_ok(dir.path());
    EXPECT_TRUE(after.cert_der.empty());
    EXPECT_EQ(after.key_der, std::vector<std::uint8_t>({'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}));
    EXPECT_EQ(after.id, before.id);
}

// Writes happen in the order identity.json, cert.der, key.der. A directory at one name makes its
// write fail, the OS error text is returned, and later files are not written.
TEST(LoadIdentity, WriteFailuresAreReturnedAndStopTheFollowingWrites) {
    // A folder in place of a file can be neither read nor written.
    struct Case {
        const char* blocked;
        std::vector<const char*> written;
        std::vector<const char*> not_written;
    };
    const Case cases[] = {
        {"identity.json", {}, {"cert.der", "key.der"}},
        {"cert.der", {"identity.json"}, {"key.der"}},
        {"key.der", {"identity.json", "cert.der"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        test::TempDir dir;
        fs::create_directory(dir / c.blocked);
        auto identity = load_identity(dir.path());
        ASSERT_FALSE(identity);
        // The error text takes the "<message> (os error N)" form of the OS error.
        EXPECT_EQ(identity.error().text, "Is a directory (os error 21)");
        for (const char* name : c.written) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
        for (const char* name : c.not_written) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }

    test::TempDir dir;
    // A data folder that does not exist yields NotFound; load_identity does not create the folder.
    auto identity = load_identity(dir / "missing");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, ErrorKind::NotFound);
}

// The output is four lines with no final line end, matching the kWrittenFile layout that the load
// tests expect.
TEST(SerializeIdentityFile, WritesFourLinesWithoutFinalLineEnd) {
    auto text = serialize_identity_file({"cafe0001", kKey});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"id\": \"cafe0001\",\n  \"key\": \"" + kKey + "\"\n}");

    // An id read from a file may hold anything; it is escaped and reads back.
    IdentityFile odd{"q\"b\\s\n\x01é", kKey};
    auto odd_text = serialize_identity_file(odd);
    ASSERT_TRUE(odd_text);
    EXPECT_EQ(*odd_text, "{\n  \"id\": \"q\\\"b\\\\s\\n\\u0001é\",\n  \"key\": \"" + kKey + "\"\n}");
    auto back = parse_identity_file(*odd_text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, odd.id);
    EXPECT_EQ(back->key, kKey);
}

// A lone 0xFF byte is not UTF-8, so serializing returns an InvalidData error rather than throwing.
TEST(SerializeIdentityFile, InvalidUtf8IsAnErrorNotAThrow) {
    auto text = serialize_identity_file({"\xff", kKey});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::InvalidData);
}

// Asking for zero bytes succeeds with an empty result. Two separate 32-byte draws must differ,
// which random bytes do except with a chance of 2^-256.
TEST(RandomBytes, GivesTheCountAskedAndFreshBytes) {
    auto none = random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

// Every missing folder level is created with mode 0700, and calling again on an existing folder
// still succeeds.
TEST(CreateDataDir, MakesEveryMissingFolderPrivate) {
    test::TempDir dir;
    ASSERT_TRUE(create_data_dir(dir / "a" / "b"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_TRUE(create_data_dir(dir / "a" / "b"));  // already there

    // A folder already there with a wider mode is narrowed; its parent, which
    // the program does not own as such, is left alone.
    fs::permissions(dir / "a", fs::perms(0755));
    fs::permissions(dir / "a" / "b", fs::perms(0755));
    ASSERT_TRUE(create_data_dir(dir / "a" / "b"));
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir / "a"), 0755u);

    write_text(dir / "file", "x");
    // A regular file at the target, or anywhere on its path, makes the call fail with the OS's
    // "Not a directory" text.
    for (const auto& bad : {dir / "file", dir / "file" / "sub"}) {
        auto made = create_data_dir(bad);
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(made.error().text, "Not a directory (os error 20)");
    }
}

}  // namespace qorvex::lib
