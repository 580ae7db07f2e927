#pragma once
// The bridge's answers to the page, with repeats left out.
//
// The page asks for the same value once a second, and almost always gets the
// same text back, the QR code's SVG included. Carrying that text from the
// program to the page costs far more than making it: it is copied across to
// the web view's processes and parsed there, and the memory that goes through
// them every second keeps their allocators and collectors busy. So a value
// that the page already holds crosses as a mark that says "the same as the
// one you hold".
//
// The page's side of each bridge sends, with a command, the tag of the earlier
// value of that command that it holds, if any. The program answers with an
// error, the whole value (not to be kept), "the same as the one you hold", or
// the whole value with its tag (to be kept). The page's value is thus the
// same, poll for poll, as without the cache. How each answer is written on
// the wire is the shell's own (gtk/answer_cache.hpp, win32/page_protocol.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"

namespace velket::shell {

struct CachedAnswer {
    enum class Kind {
        Error,  // `text` is the error text
        Whole,  // `text` is the value's JSON, not to be kept
        Same,   // the same value as the one whose tag the page sent
        Kept,   // `text` is the value's JSON, to be kept under `tag`
    };
    Kind kind = Kind::Error;
    std::string text;
    std::uint64_t tag = 0;
};

// The answer to command `name`, whose handler gave `result` (none: no such
// command), with nothing kept: an error or the whole value.
inline CachedAnswer uncached_answer(std::string_view name, const std::optional<CommandAnswer>& result) {
    if (!result) return {CachedAnswer::Kind::Error, "unknown command: " + std::string(name)};
    if (!*result) return {CachedAnswer::Kind::Error, result->error()};
    return {CachedAnswer::Kind::Whole, **result};
}

// Remembers the last value sent in full for one command ("state"); the page
// reloading or holding an older value only means the next answer is whole.
class AnswerCache {
public:
    explicit AnswerCache(std::string command) : command_(std::move(command)) {}

    // The same, from a page that holds the value tagged `held`.
    CachedAnswer answer(std::string_view name, std::optional<std::uint64_t> held,
                        const std::optional<CommandAnswer>& result) {
        if (!result || !*result || name != command_) return uncached_answer(name, result);
        if (tag_ != 0 && held == tag_ && **result == last_) return {CachedAnswer::Kind::Same, {}};
        last_ = **result;
        ++tag_;
        return {CachedAnswer::Kind::Kept, last_, tag_};
    }

private:
    std::string command_;
    std::string last_;
    // 0: nothing sent yet; tags count from 1.
    std::uint64_t tag_ = 0;
};

}  // namespace velket::shell
