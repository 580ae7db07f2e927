#include "presser/backlog.hpp"

namespace qorvex::presser {

bool Backlog::try_add(Duration work) {
    std::lock_guard lock(mutex_);
    if (work_ > Duration::zero() && work_ + work > kMaxBacklog) return false;
    if (commands_ >= kMaxWaiting) return false;
    work_ += work;
    ++commands_;
    return true;
}

void Backlog::releasing_all() {
    std::lock_guard lock(mutex_);
    ++releases_all_;
}

void Backlog::releasing_connection(std::uint64_t conn) {
    std::lock_guard lock(mutex_);
    ++releasing_[conn];
}

void Backlog::remove(Duration work) {
    std::lock_guard lock(mutex_);
    subtract(work);
}

bool Backlog::take(std::uint64_t conn, Duration work) {
    std::lock_guard lock(mutex_);
    subtract(work);
    return releases_all_ == 0 && !releasing_.contains(conn);
}

void Backlog::subtract(Duration work) {
    // Commands sent straight through the channel were never counted.
    work_ = work < work_ ? work_ - work : Duration::zero();
    if (commands_ > 0) --commands_;
}

void Backlog::released_all() {
    std::lock_guard lock(mutex_);
    if (releases_all_ > 0) --releases_all_;
}

void Backlog::released_connection(std::uint64_t conn) {
    std::lock_guard lock(mutex_);
    auto it = releasing_.find(conn);
    if (it == releasing_.end()) return;
    if (--it->second == 0) releasing_.erase(it);
}

Duration Backlog::waiting() const {
    std::lock_guard lock(mutex_);
    return work_;
}

}  // namespace qorvex::presser
