// The examples of docs/tablet-protocol.md, which tablet makers build from,
// run through the real reader, writer and proof check: every line a tablet is
// shown sending decodes to the members it shows, every line shown from the PC
// is byte for byte what the writer makes of those members, and every proof,
// the worked exchange's included, is accepted.
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64url.hpp"
#include "lib/pairing.hpp"
#include "proto/messages.hpp"
#include "server/auth_proof.hpp"

namespace qorvex::proto {
namespace {

struct DocBlock {
    std::string kind;  // the fence's info text, such as "json pc-to-tablet"
    std::vector<std::string> lines;
};

std::vector<DocBlock> doc_blocks() {
    std::ifstream in(std::string(VELKET_SOURCE_DIR) + "/docs/tablet-protocol.md");
    std::vector<DocBlock> blocks;
    std::optional<DocBlock> open;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            if (open) {
                blocks.push_back(std::move(*open));
                open.reset();
            } else {
                open = DocBlock{line.substr(3), {}};
            }
        } else if (open && !line.empty()) {
            open->lines.push_back(line);
        }
    }
    return blocks;
}

// The members of a PC line as the writer's message, by its tag.
Down down_of(const nlohmann::json& j) {
    const std::string t = j.at("t");
    if (t == "hello") return down::Hello{j.at("v"), j.at("velket"), j.at("name"), j.at("nonce")};
    if (t == "ready") return down::Ready{j.at("role")};
    if (t == "denied") return down::Denied{j.at("why")};
    if (t == "ack") return down::Ack{j.at("seq"), j.at("r"), j.value("key", "")};
    if (t == "status") return down::Status{j.at("game"), j.at("service"), j.at("binds"), j.at("held")};
    if (t == "saw") return down::Saw{j.at("action")};
    ADD_FAILURE() << "no such message from the PC: " << t;
    return down::Saw{};
}

// The members of a tablet line as the reader should give them.
Up up_of(const nlohmann::json& j) {
    const std::string t = j.at("t");
    if (t == "auth") return up::Auth{j.at("role"), j.at("mac"), j.value("device", "")};
    if (t == "press") return up::Press{j.at("seq"), j.at("action"), j.value("key", "")};
    if (t == "down") return up::Down{j.at("seq"), j.at("action"), j.value("key", "")};
    if (t == "up") return up::Up{j.at("seq"), j.at("action")};
    if (t == "ping") return up::Ping{j.at("seq")};
    ADD_FAILURE() << "no such message from a tablet: " << t;
    return up::Ping{};
}

std::string field(const std::string& line, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("(?:^| )" + name + "=(\\S*)"))) << name << " in " << line;
    return m[1];
}

std::vector<std::uint8_t> key_bytes(const std::string& text) {
    auto key = base64url_decode(text);
    EXPECT_TRUE(key && key->size() == 32) << text;
    return key.value_or(std::vector<std::uint8_t>{});
}

TEST(ProtocolDoc, ExamplesAreWhatTheServiceReadsAndWrites) {
    const auto blocks = doc_blocks();
    std::map<std::string, int> seen;
    std::vector<std::uint8_t> uri_key;
    std::string last_nonce;

    for (const auto& block : blocks) {
        for (const auto& line : block.lines) {
            SCOPED_TRACE(line);
            ++seen[block.kind];
            if (block.kind == "json pc-to-tablet") {
                const auto j = nlohmann::json::parse(line);
                EXPECT_EQ(encode_frame(down_of(j)), line + "\n");
                if (j.at("t") == "hello") last_nonce = j.at("nonce");
            } else if (block.kind == "json tablet-to-pc") {
                const auto decoded = decode_up(line + "\n");
                ASSERT_TRUE(decoded) << decoded.error().text;
                EXPECT_EQ(*decoded, up_of(nlohmann::json::parse(line)));
                // Every proof in the document is one the service accepts for
                // the key of its pairing URI and the nonce of the hello before it.
                if (const auto* auth = std::get_if<up::Auth>(&*decoded)) {
                    ASSERT_FALSE(uri_key.empty()) << "an auth line before the pairing URI";
                    ASSERT_FALSE(last_nonce.empty()) << "an auth line before any hello";
                    EXPECT_TRUE(server::verify_auth_proof(uri_key, auth->role, last_nonce, auth->mac));
                }
            } else if (block.kind == "text proof") {
                const auto key = key_bytes(field(line, "key"));
                const std::string role = field(line, "role");
                const std::string nonce = field(line, "nonce");
                EXPECT_TRUE(server::verify_auth_proof(key, role, nonce, field(line, "mac")));
                EXPECT_FALSE(
                    server::verify_auth_proof(key, role == "keys" ? "game" : "keys", nonce, field(line, "mac")));
            } else if (block.kind == "text pairing-uri") {
                std::smatch m;
                static const std::regex uri(
                    R"(qorvex://pair\?v=1&id=([0-9a-f]{8})&n=([A-Za-z0-9._~%-]*)&p=([1-9][0-9]*)&h=([0-9.,]*)&f=([0-9a-f]{64})&k=([A-Za-z0-9_-]{43}))");
                ASSERT_TRUE(std::regex_match(line, m, uri));
                uri_key = key_bytes(m[6]);
                EXPECT_EQ(m[2], lib::percent_encode("Ann's PC"));
            } else {
                ADD_FAILURE() << "a fenced block of unknown kind: " << block.kind;
            }
        }
    }
    // A renamed marker would leave its examples unchecked.
    for (const char* kind : {"json pc-to-tablet", "json tablet-to-pc", "text proof", "text pairing-uri"})
        EXPECT_GT(seen[kind], 0) << kind;
}

}  // namespace
}  // namespace qorvex::proto
