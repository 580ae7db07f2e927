#pragma once
// The logging facade: one spdlog logger per target name (for example
// "qorvex_core::binds"), all writing into one shared fan-out sink. Sinks of
// the program (the log file) and of tests (Capture) are added to it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace qorvex::log {

// The logger of one target; made on first use, shared afterwards. Level info.
std::shared_ptr<spdlog::logger> get(std::string_view target);

void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Whether log lines are also written to standard error (on by default in
// programs; tests turn it off through Capture).
void set_stderr(bool on);

struct Record {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

// Collects every record written while it exists. Used by tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // The messages of one target, in order.
    std::vector<std::string> lines(std::string_view target) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qorvex::log
