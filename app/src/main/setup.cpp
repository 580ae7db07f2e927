/*
 * Carries out the shell's set-up hook in a fixed order. It makes the data folder, trims and opens
 * the log file, and starts the core service synchronously. It then records the outcome with the
 * shell, builds the tray and hides the window for "--hidden". Failing to get the data folder or
 * build the tray aborts set-up with its text. A service that fails to start does not abort it, and
 * leaves a Failed outcome whose text the status page shows.
 */
#include "main/setup.hpp"

#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "config/settings.hpp"
#include "lib/identity_files.hpp"
#include "lib/start.hpp"
#include "main/file_logger.hpp"
#include "main/running.hpp"
#include "main/tray.hpp"
#include "system/system.hpp"

namespace velket {

namespace fs = std::filesystem;

void rotate_log_file(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A missing or unreadable file is left alone, and so is one of at most kLogSizeLimit bytes
    // (exactly 1'000'000 included).
    if (ec || size <= kLogSizeLimit) return;
    if (fs::remove(path, ec)) return;
    // Windows refuses to delete a read-only file: make it writable first.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove(path, ec);
}

std::string startup_error_text(const qorvex::IoError& error, std::uint16_t port) {
    if (error.kind == qorvex::ErrorKind::AddrInUse) {
        return fmt::format(
            "Another program is using Velket's port ({}). Close it, or change \"port\" in settings.json, then "
            "start Velket again.",
            port);
    }
    return fmt::format("Velket couldn't start: {}", error.message());
}

std::uint16_t configured_port(const fs::path& data_dir) { return qorvex::config::peek_settings(data_dir).port; }

std::expected<void, std::string> setup(shell::Shell& shell, Runtime& runtime) {
    auto data_dir = shell.data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    if (auto made = qorvex::lib::create_data_dir(*data_dir); !made) return std::unexpected(made.error().message());

    const fs::path log_path = *data_dir / kLogFileName;
    rotate_log_file(log_path);
    auto file = open_log_file(log_path);
    // The logger is installed whether or not the file opened. On failure it gets a null file.
    install_file_logger(std::make_shared<FileLogger>(file ? *file : nullptr));

    auto log = qorvex::log::get("drevmoor_velket");
    log->info("Drevmoor Velket 0.2.0 starting");
    // The program goes on without a log file; with none, this line reaches
    // only the facade.
    if (!file) log->warn("log file not opened: {}", file.error().message());

    auto platform = make_game_platform();
    // The main thread waits here until the service has started or failed, so the outcome exists
    // before the tray or the page can ask for it.
    auto started = runtime.workers().block_on(qorvex::lib::start_core(*data_dir, std::move(platform)));
    auto running = std::make_shared<Running>();
    if (started) {
        running->value = Running::Up{std::move(*started)};
    } else {
        log->warn("Velket didn't start: {}", started.error().message());
        // For AddrInUse with the default port read from settings, the text names that port number;
        // any other error only repeats its message.
        running->value = Running::Failed{startup_error_text(started.error(), configured_port(*data_dir))};
    }
    // The outcome is stored before the tray is built, so the tray's "release" and "quit" items
    // find it.
    shell.store_running(std::move(running));

    if (auto tray = build_tray(shell); !tray) return tray;

    if (started_hidden(shell.args())) {
        if (shell::Window* window = main_window(shell)) window->hide();
    }
    return {};
}

}  // namespace velket
