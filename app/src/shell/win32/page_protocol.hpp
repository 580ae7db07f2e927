#pragma once
// The page's side of the command bridge on Windows, apart from the web view:
// the page posts {"id": <call number>, "name": <command>}, with "held": <tag>
// when it keeps an earlier value of that command, and gets back one of
//   {"id": …, "ok": false, "error": <text>},
//   {"id": …, "ok": true, "value": <JSON>} (not to be kept),
//   {"id": …, "ok": true, "same": true}: the value it holds under that tag,
//   {"id": …, "ok": true, "tag": <tag>, "value": <JSON>} (to be kept),
// as shell/answer_cache.hpp decides. The bridge script (bridge.js, embedded in
// the program) makes this the page's window.__VELKET__.invoke(name).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/answer_cache.hpp"
#include "shell/shell.hpp"

namespace velket::shell::win32 {

using CommandHandler = std::function<std::optional<CommandAnswer>(std::string_view name)>;

// The answer to one message from the page, as JSON text; none when the
// message is no call (not an object, or without a whole-number "id"), which
// is then ignored. A call without a string "name", or with a name that the
// handler does not take, is answered with an error.
// Without a cache every value is sent whole.
std::optional<std::string> answer_page_message(std::string_view message_json, const CommandHandler& handler,
                                               AnswerCache* cache = nullptr);

// The page's files served from inside the program: the file's bytes, or none
// for any other name.
std::optional<std::string_view> page_file(std::string_view name);
// The Content-Type of a page file.
std::string_view page_content_type(std::string_view name);
// The bridge script, run before the page's own scripts.
std::string_view bridge_script();

}  // namespace velket::shell::win32
