/*
 * Keeps a process-wide registry of named spdlog loggers that all write into one dist_sink fan-out,
 * so a sink added to or removed from it reaches every logger at once. Standard error is one of the
 * fan-out's sinks, switched on or off under the registry mutex. Capture adds its own sink for as
 * long as it lives and hands out copies of what it collected.
 */
#include "common/log.hpp"

#include <map>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace qorvex::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Tracks whether stderr_sink is in the fan-out, so switching it on twice does not add it
    // twice, and switching it off does not remove a sink that is absent.
    bool stderr_on = false;

    Registry() { set_stderr_locked(true); }

    void set_stderr_locked(bool on) {
        if (on == stderr_on) return;
        if (on) {
            stderr_sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e %^%l%$ %n] %v");
            fanout->add_sink(stderr_sink);
        } else {
            fanout->remove_sink(stderr_sink);
        }
        stderr_on = on;
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log at exit
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // std::less<> lets a string_view be looked up without building a string. A later call with the
    // same target returns the same logger.
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
    logger->set_level(spdlog::level::info);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

// The registry mutex is not taken here, because dist_sink_mt guards its list of sinks with its own
// mutex.
void add_sink(spdlog::sink_ptr sink) { registry().fanout->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().fanout->remove_sink(sink); }

void set_stderr(bool on) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.set_stderr_locked(on);
}

class Capture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records;

protected:
    // base_sink holds mutex_ around each sink_it_ call, so pushing onto records needs no lock of
    // its own; copy and reset take the same mutex_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                 std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

public:
    std::vector<Record> copy() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }

Capture::~Capture() { remove_sink(sink_); }

std::vector<Record> Capture::records() const { return sink_->copy(); }

// Filters a single snapshot, so records written while the loop runs are not included.
std::vector<std::string> Capture::lines(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& r : sink_->copy()) {
        if (r.target == target) out.push_back(r.message);
    }
    return out;
}

void Capture::clear() { sink_->reset(); }

}  // namespace qorvex::log
