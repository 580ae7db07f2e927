/*
 * Turns one JSON message from the page into the JSON text of its answer, and serves the page's
 * embedded files. answer_page_message parses the call, asks the handler for the command's result
 * and lets the answer cache (or uncached_answer without one) choose the reply's form before it is
 * written out. page_file hands out only names on a fixed list, and bridge_script takes the
 * injected script from the same embedded files.
 */
#include "shell/win32/page_protocol.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "shell/win32/page_resources.hpp"

namespace velket::shell::win32 {

namespace {

std::string error_answer(std::uint64_t id, std::string_view text) {
    nlohmann::json answer = {{"id", id}, {"ok", false}, {"error", std::string(text)}};
    // Replace mode keeps invalid UTF-8 in the error text from throwing during dump; those bytes
    // come out as replacement characters.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> answer_page_message(std::string_view message_json, const CommandHandler& handler,
                                               AnswerCache* cache) {
    // Parsing without exceptions: malformed text gives a discarded value, so the message is
    // ignored rather than answered.
    auto message = nlohmann::json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    auto id_it = message.find("id");
    // Without a usable id no answer could be matched to its call, so nothing is sent; a negative
    // or fractional id counts the same.
    if (id_it == message.end() || !id_it->is_number_unsigned()) return std::nullopt;
    const auto id = id_it->get<std::uint64_t>();

    auto name_it = message.find("name");
    if (name_it == message.end() || !name_it->is_string()) return error_answer(id, "a call needs a command name");
    const auto& name = name_it->get_ref<const std::string&>();
    // A tag that is not a whole number holds nothing: a whole answer follows.
    std::optional<std::uint64_t> held;
    if (auto held_it = message.find("held"); held_it != message.end() && held_it->is_number_unsigned()) {
        held = held_it->get<std::uint64_t>();
    }

    // An empty handler acts like one that takes no name.
    std::optional<CommandAnswer> result = handler ? handler(name) : std::nullopt;
    const CachedAnswer answer = cache != nullptr ? cache->answer(name, held, result) : uncached_answer(name, result);
    // A value is the command's own JSON text, passed on as it is.
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,";
    switch (answer.kind) {
        case CachedAnswer::Kind::Error: return error_answer(id, answer.text);
        case CachedAnswer::Kind::Whole: return head + "\"value\":" + answer.text + "}";
        case CachedAnswer::Kind::Same: return head + "\"same\":true}";
        case CachedAnswer::Kind::Kept: break;
    }
    // Kept: the value goes with the tag under which the page is to hold it.
    return head + "\"tag\":" + std::to_string(answer.tag) + ",\"value\":" + answer.text + "}";
}

std::optional<std::string_view> page_file(std::string_view name) {
    // Only these four names reach the embedded files, so bridge.js or any other name is never
    // served as a page file.
    static constexpr std::array<std::string_view, 4> kFiles = {"index.html", "app.js", "style.css", "icon.png"};
    for (auto file : kFiles) {
        if (file == name) return embedded_file(name);
    }
    return std::nullopt;
}

std::string_view page_content_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

// An empty script when the embedded file is missing.
std::string_view bridge_script() { return embedded_file("bridge.js").value_or(""); }

}  // namespace velket::shell::win32
