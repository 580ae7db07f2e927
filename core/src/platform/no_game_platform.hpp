#pragma once
// The game platform of a system without the game: the game is never found,
// nothing is ever in front, input events go nowhere and the keyboard is not
// watched. The tablet service runs in full; presses are answered "nofocus".

#include "platform/platform.hpp"

namespace qorvex::platform {

class NoGamePlatform final : public Platform {
public:
    void send_input(const keys::InputKey&, bool) override {}
    std::optional<GameProcess> game_process() override { return std::nullopt; }
    bool game_process_blocks() const override { return false; }
    bool game_focused() override { return false; }
    bool watch_keys(std::shared_ptr<WatchedKeys>, Sender<KeyEvent>) override { return false; }
};

}  // namespace qorvex::platform
