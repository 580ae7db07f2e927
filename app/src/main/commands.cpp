#include "main/commands.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/pairing_code.hpp"
#include "lib/state_view.hpp"
#include "main/running.hpp"
#include "presser/presser.hpp"

namespace velket {

namespace {

// A byte that is no valid UTF-8 (a tablet's name, a folder) becomes U+FFFD.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The QR code's SVG is nearly all of the answer, and writing it as a JSON
// string, byte by byte, nearly all of the work of a poll. It changes only with
// the pairing URI, so its JSON form is kept beside the exact text it was
// written from, and written anew the moment the text differs.
class SvgJsonMemo {
public:
    // Appends the JSON string of `svg` to `out`.
    void append(const std::string& svg, std::string& out) {
        std::lock_guard lock(mutex_);
        if (!json_ || svg != svg_) {
            json_ = dump(nlohmann::ordered_json(svg));
            svg_ = svg;
        }
        out += *json_;
    }

private:
    std::mutex mutex_;
    std::string svg_;
    std::optional<std::string> json_;
};

SvgJsonMemo& svg_json_memo() {
    static SvgJsonMemo memo;
    return memo;
}

}  // namespace

std::string state_json(const qorvex::lib::StateView& view) {
    // The fields before the drawing and those after it are written as two
    // objects and joined around the drawing's kept JSON text.
    nlohmann::ordered_json head;
    head["name"] = view.name;
    head["port"] = view.port;
    head["hosts"] = view.hosts;
    head["payload"] = view.payload;
    nlohmann::ordered_json tail;
    tail["tablets"] = view.tablets;
    tail["game"] = view.game;
    tail["service"] = view.service;
    tail["binds"] = view.binds;
    tail["held"] = view.held;
    tail["game_port"] = view.game_port;
    tail["data_dir"] = view.data_dir;
    std::string out = dump(head);
    std::string rest = dump(tail);
    out.reserve(out.size() + rest.size() + view.qr_svg.size() * 11 / 10 + 16);
    out.pop_back();  // the head's "}"
    out += R"(,"qr_svg":)";
    svg_json_memo().append(view.qr_svg, out);
    rest.front() = ',';  // the tail's "{"
    out += rest;
    return out;
}

std::optional<shell::CommandAnswer> dispatch_command(const shell::Shell& shell, std::string_view name) {
    if (name != "state" && name != "new_pairing_code" && name != "release_all") return std::nullopt;
    auto running = shell.running();
    if (!running) return std::unexpected(std::string("the service's state is not there yet"));
    const Running::Up* up = running->up();

    if (name == "release_all") {
        if (up != nullptr) qorvex::presser::queue_release_all(up->core.state->presser);
        return std::string("null");
    }
    if (up == nullptr) return std::unexpected(running->failed()->text);
    if (name == "state") return state_json(qorvex::lib::build_state_view(up->core));

    auto rotated = qorvex::lib::rotate_pairing_key(*up->core.state, *up->core.data_dir);
    if (!rotated) return std::unexpected(rotated.error().message());
    return std::string("null");
}

}  // namespace velket
