// The examples of docs/tablet-protocol.md, which tablet makers build from,
// run through the real reader, writer and proof check: every line a tablet is
// shown sending decodes to the members it shows, every line shown from the PC
// is byte for byte what the writer makes of those members, and every proof,
// the worked exchange's included, is accepted. The document's lists (key
// names, modifiers, device prefixes, answer words, the key watch's actions)
// are the program's own tables, and the key texts it shows behave as it says.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64url.hpp"
#include "keys/bind_text.hpp"
#include "keys/key_names.hpp"
#include "lib/pairing.hpp"
#include "presser/presser.hpp"
#include "proto/messages.hpp"
#include "server/auth_proof.hpp"
#include "server/pip_reporter.hpp"
#include "server/press.hpp"

namespace qorvex::proto {
namespace {

struct DocBlock {
    std::string kind;  // the fence's info text, such as "json pc-to-tablet"
    std::vector<std::string> lines;
};

std::vector<std::string> doc_lines() {
    std::ifstream in(std::string(VELKET_SOURCE_DIR) + "/docs/tablet-protocol.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << "docs/tablet-protocol.md not found";
    return lines;
}

std::vector<DocBlock> doc_blocks() {
    std::vector<DocBlock> blocks;
    std::optional<DocBlock> open;
    for (const std::string& line : doc_lines()) {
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

// The lines under a heading, up to the next heading of any level.
std::vector<std::string> section(const std::string& heading) {
    const auto lines = doc_lines();
    auto it = std::find(lines.begin(), lines.end(), heading);
    EXPECT_NE(it, lines.end()) << "no heading " << heading;
    if (it == lines.end()) return {};
    auto end = std::find_if(std::next(it), lines.end(), [](const std::string& l) { return l.starts_with("#"); });
    return {std::next(it), end};
}

// A section's prose as one line, so that a sentence broken over lines reads whole.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        if (!text.empty()) text += ' ';
        text += line.substr(start);
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of the first table in these lines, header and rule left out.
std::vector<std::vector<std::string>> table_rows(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> rows;
    auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("|"); });
    for (int row = 0; it != lines.end() && it->starts_with("|"); ++it, ++row) {
        if (row < 2) continue;
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar; (bar = it->find('|', from)) != std::string::npos; from = bar + 1)
            cells.push_back(trimmed(it->substr(from, bar - from)));
        rows.push_back(std::move(cells));
    }
    EXPECT_FALSE(rows.empty()) << "no table";
    return rows;
}

// The texts in backticks.
std::vector<std::string> code_spans(const std::string& text) {
    std::vector<std::string> spans;
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) spans.push_back((*it)[1]);
    return spans;
}

// The text between `after` and the next ". " (or the end) in the prose.
std::string clause(const std::string& prose, const std::string& after) {
    const auto at = prose.find(after);
    EXPECT_NE(at, std::string::npos) << "no \"" << after << "\" in the document";
    if (at == std::string::npos) return "";
    const auto from = at + after.size();
    return prose.substr(from, prose.find(". ", from) - from);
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
    // The key text of the latest press or down shown, by its seq.
    std::map<std::uint64_t, std::string> sent_keys;

    for (const auto& block : blocks) {
        for (const auto& line : block.lines) {
            SCOPED_TRACE(line);
            ++seen[block.kind];
            if (block.kind == "json pc-to-tablet") {
                const auto j = nlohmann::json::parse(line);
                EXPECT_EQ(encode_frame(down_of(j)), line + "\n");
                if (j.at("t") == "hello") last_nonce = j.at("nonce");
                // An ack that shows keys shows what the PC makes of the key
                // text of the request it answers.
                if (j.at("t") == "ack" && j.contains("key")) {
                    ASSERT_TRUE(sent_keys.contains(j.at("seq"))) << "an ack with a key for no request shown";
                    EXPECT_EQ(j.at("key"), keys::display_combo(sent_keys.at(j.at("seq"))));
                }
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
                // A fallback key text for an action whose default key the PC
                // knows (the key watch's table) is that default key.
                const auto j = nlohmann::json::parse(line);
                if ((j.at("t") == "press" || j.at("t") == "down") && j.contains("key")) {
                    sent_keys[j.at("seq")] = j.at("key");
                    for (const auto& row : server::DEFAULT_BINDS) {
                        if (row.action == j.at("action")) {
                            EXPECT_EQ(keys::parse_combo(j.at("key").get<std::string>()), keys::parse_combo(row.bind));
                        }
                    }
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

TEST(ProtocolDoc, KeyNamesAreThePcsKeyTable) {
    std::vector<std::string> listed;
    for (const auto& row : table_rows(section("### Key names"))) {
        for (auto& name : code_spans(row.at(0))) listed.push_back(std::move(name));
    }
    std::vector<std::string> known;
    for (const auto& entry : keys::key_names()) known.emplace_back(entry.name);
    std::sort(listed.begin(), listed.end());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a name listed twice";
    EXPECT_EQ(listed, known);
}

TEST(ProtocolDoc, KeyTextRulesAreThePcsOwn) {
    const std::string prose = joined(section("### Key texts"));

    const auto modifiers = code_spans(clause(prose, "The six modifiers are"));
    EXPECT_EQ(modifiers, std::vector<std::string>(keys::modifier_names.begin(), keys::modifier_names.end()));

    // The prefixes listed are dropped, and no other of the game's device
    // prefixes of that form is.
    const auto prefixes = code_spans(clause(prose, "and is dropped:"));
    EXPECT_FALSE(prefixes.empty());
    for (const auto& prefix : prefixes) EXPECT_EQ(keys::normalize_bind_text(prefix + "f5"), "f5") << prefix;
    for (std::string device : {"kb", "mo", "js", "gp"}) {
        for (std::string number : {"", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
            const std::string prefix = device + number + "_";
            if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
            EXPECT_EQ(keys::normalize_bind_text(prefix + "f5"), prefix + "f5") << prefix << " is dropped too";
        }
    }

    // The examples in the prose: "`A` is `B`" reads alike, "`A` is "bad""
    // names a key that is not a key, "`A` shows `B`" is the ack's form.
    std::smatch m;
    int examples = 0;
    static const std::regex same("`([^`]+)` is `([^`]+)`");
    for (auto it = prose.cbegin(); std::regex_search(it, prose.cend(), m, same); it = m[0].second, ++examples) {
        SCOPED_TRACE(m[0].str());
        const auto a = keys::parse_combo(m[1].str());
        ASSERT_TRUE(a);
        EXPECT_EQ(a, keys::parse_combo(m[2].str()));
    }
    static const std::regex bad("`([^`]+)` (?:is|are) \"bad\"");
    for (auto it = prose.cbegin(); std::regex_search(it, prose.cend(), m, bad); it = m[0].second, ++examples) {
        SCOPED_TRACE(m[0].str());
        const auto parsed = keys::parse_combo(m[1].str());
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, keys::ComboError::UnknownKey);
    }
    static const std::regex shows("`([^`]+)` shows `([^`]+)`");
    for (auto it = prose.cbegin(); std::regex_search(it, prose.cend(), m, shows); it = m[0].second, ++examples) {
        EXPECT_EQ(keys::display_combo(m[1].str()), m[2].str()) << m[0];
    }
    EXPECT_GE(examples, 6);
}

TEST(ProtocolDoc, AnswerWordsAreThePcsOwn) {
    std::set<std::string> listed;
    for (const auto& row : table_rows(section("### Answers (PC to tablet)"))) listed.insert(row.at(0));
    std::set<std::string> words;
    for (auto answer : {server::Answer::Ok, server::Answer::Rate, server::Answer::NoFocus, server::Answer::Unbound,
                        server::Answer::NoKey, server::Answer::Bad, server::Answer::Capped})
        words.emplace(server::answer_word(answer));
    EXPECT_EQ(listed, words);
}

TEST(ProtocolDoc, SawActionsAreTheKeyWatchsTable) {
    const auto rows = table_rows(section("### What \"saw\" reports"));
    const std::map<std::string, server::PipTrigger> triggers{{"tapped", server::PipTrigger::Tap},
                                                             {"long pressed", server::PipTrigger::LongPress},
                                                             {"pressed down", server::PipTrigger::KeyDown}};
    ASSERT_EQ(rows.size(), server::DEFAULT_BINDS.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = server::DEFAULT_BINDS[i];
        SCOPED_TRACE(row.action);
        EXPECT_EQ(rows[i].at(0), row.action);
        EXPECT_EQ(code_spans(rows[i].at(1)), std::vector<std::string>{std::string(row.bind)});
        ASSERT_TRUE(triggers.contains(rows[i].at(2))) << rows[i].at(2);
        EXPECT_EQ(triggers.at(rows[i].at(2)), row.trigger);
    }
}

// The number that follows `pattern`'s words in the prose, as the document states it.
double stated(const std::string& prose, const std::string& pattern) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(prose, m, std::regex(pattern))) << pattern;
    return m.empty() ? -1 : std::stod(m[1]);
}

TEST(ProtocolDoc, RequestLimitsAreThePcsOwn) {
    const std::string prose = joined(section("## 5. Role \"keys\": pressing keys")) + ' ' +
                              joined(section("### Requests (tablet to PC)")) + ' ' +
                              joined(section("### Answers (PC to tablet)"));
    EXPECT_EQ(stated(prose, R"(1 to (\d+) bytes of ASCII letters)"), server::kMaxActionBytes);
    EXPECT_EQ(stated(prose, R"(at most (\d+) bytes as sent)"), server::kMaxKeyTextBytes);
    EXPECT_EQ(stated(prose, R"(more than (\d+) presses a second)"), server::kRatePerSecond);
    EXPECT_EQ(stated(prose, R"(\((\d+) at once)"), server::kRateCapacity);
    // "capped" comes once more holds than kMaxHolds are published.
    EXPECT_EQ(stated(prose, R"(counts (\d+) or more holds)"), presser::kMaxHolds + 1);
}

// A ping nested `depth` deep, the message object counted.
std::string nested_ping(int depth) {
    return R"({"t":"ping","seq":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
}

TEST(ProtocolDoc, NestingLimitIsTheReadersOwn) {
    std::smatch m;
    const std::string prose = joined(section("## 4. How lines are read"));
    ASSERT_TRUE(std::regex_search(prose, m, std::regex("nested at most (\\d+) deep")));
    const int depth = std::stoi(m[1]);
    EXPECT_TRUE(decode_up(nested_ping(depth)));
    EXPECT_FALSE(decode_up(nested_ping(depth + 1)));
}

}  // namespace
}  // namespace qorvex::proto
