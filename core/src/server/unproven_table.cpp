/*
 * Tracks unproven connections by source in ordered maps keyed by growing ids, so the first entry
 * of a source is its oldest. admit does all its work under the one mutex. It picks the source that
 * gives way, applies the settling rule and then the token bucket, and moves the losing entry's
 * callback into the Admission. leave and proved both remove through remove, which also drops a
 * source once it is empty. proved also records the source in proved_, which sets the shielded flag
 * on any live source entry.
 */
#include "server/unproven_table.hpp"

#include <algorithm>
#include <utility>

#include "common/token_bucket.hpp"

namespace qorvex::server {

std::string source_of(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Only the first 8 bytes are kept, so 2001:db8:1:2:aa::1 becomes "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// This is a linear scan in id order. For an empty map it returns end(), so callers pass only
// sources that hold entries.
UnprovenTable::Entries::iterator UnprovenTable::first_to_go(Entries& entries) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it->second.progressed) return it;
    }
    // Every entry has progressed, so the oldest one goes.
    return entries.begin();
}

UnprovenTable::Sources::iterator UnprovenTable::victim_source(Sources::iterator own) {
    // Sources that hold a connection which has sent nothing come first; then
    // the one that holds the most; then the one whose first to go is oldest.
    auto best = sources_.end();
    bool best_idle = false;
    Id best_id = 0;
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        Entries& entries = it->second.entries;
        // The newcomer's own source is weighed even when it is shielded. Every other shielded
        // source is skipped.
        if (entries.empty() || (it != own && it->second.shielded)) continue;
        const auto first = first_to_go(entries);
        const bool idle = !first->second.progressed;
        bool better = best == sources_.end();
        // An idle first-to-go beats one that has progressed, whatever the sizes. A source holding
        // 5 progressed entries loses to one holding 1 idle entry.
        if (!better && idle != best_idle) {
            better = idle;
        } else if (!better) {
            const std::size_t held = entries.size();
            const std::size_t best_held = best->second.entries.size();
            // Smaller ids are older, so of two sources of equal size, the one whose first-to-go is
            // older is chosen.
            better = held > best_held || (held == best_held && first->first < best_id);
        }
        if (better) {
            best = it;
            best_idle = idle;
            best_id = first->first;
        }
    }
    return best;
}

UnprovenTable::Admission UnprovenTable::admit(std::string_view source, Instant now, Evict on_evict,
                                              UnprovenLimits limits) {
    const std::size_t per_source = std::max<std::size_t>(limits.per_source, 1);
    const std::size_t total = std::max<std::size_t>(limits.total, 1);
    std::lock_guard lock(mutex_);
    auto own = sources_.find(source);
    if (own == sources_.end()) {
        // A fresh source starts out shielded if it proved recently. drop_if_unused erases it again
        // if the newcomer is refused.
        own = sources_.emplace(std::string(source), Source{{}, proved_.contains(source)}).first;
    }
    const auto drop_if_unused = [&] {
        if (own->second.entries.empty()) sources_.erase(own);
        return Admission{};
    };

    auto victim = sources_.end();
    // The per-source limit is checked before the total, so a source at its own limit always pushes
    // out its own entries, even when the table has room.
    if (own->second.entries.size() >= per_source) {
        victim = own;
    } else if (size_ >= total) {
        victim = victim_source(own);
        // Only shielded sources hold places: they are not pushed out.
        if (victim == sources_.end()) return drop_if_unused();
    }
    Entries::iterator gives_way;
    if (victim != sources_.end()) {
        gives_way = first_to_go(victim->second.entries);
        // A source's own newcomers wait until its young connections have had
        // their round trip.
        if (victim == own && now - gives_way->second.since < limits.settling) return drop_if_unused();
    }
    // The token is taken only after the victim checks pass, so refusals for settling or for
    // shielding cost nothing.
    if (!take_token(source, now, limits)) return drop_if_unused();

    Admission admission;
    if (victim != sources_.end()) {
        admission.evict = std::move(gives_way->second.evict);
        victim->second.entries.erase(gives_way);
        --size_;
        // own is never erased here, because the newcomer's entry is added to it next.
        if (victim != own && victim->second.entries.empty()) sources_.erase(victim);
    }
    // Ids start at 1, so 0 stays free to mean "turned away".
    admission.id = next_id_++;
    own->second.entries.emplace(admission.id, Entry{std::move(on_evict), now});
    ++size_;
    return admission;
}

bool UnprovenTable::take_token(std::string_view source, Instant now, const UnprovenLimits& limits) {
    const double burst = static_cast<double>(std::max<std::size_t>(limits.burst, 1));
    auto it = buckets_.find(source);
    if (it == buckets_.end()) {
        // After a sweep the threshold becomes max(1024, twice the buckets left). If 124 remain,
        // the next sweep is at 1024. If 700 remain, it is at 1400.
        if (buckets_.size() >= sweep_buckets_above_) {
            // Forget the buckets that have filled up again: they hold nothing
            // a new one would not.
            std::erase_if(buckets_, [&](const auto& entry) {
                return refilled_tokens(entry.second.tokens, entry.second.last, now, burst, limits.per_second) >= burst;
            });
            sweep_buckets_above_ = std::max<std::size_t>(1024, buckets_.size() * 2);
        }
        // A new bucket starts full, with burst tokens, and the token is taken from it below.
        it = buckets_.emplace(std::string(source), Bucket{burst, now}).first;
    }
    Bucket& bucket = it->second;
    bucket.tokens = refilled_tokens(bucket.tokens, bucket.last, now, burst, limits.per_second);
    // max keeps last from moving back when an earlier instant arrives.
    bucket.last = std::max(bucket.last, now);
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

void UnprovenTable::progressed(std::string_view source, Id id) {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    auto entry = it->second.entries.find(id);
    if (entry != it->second.entries.end()) entry->second.progressed = true;
}

bool UnprovenTable::leave(std::string_view source, Id id) {
    std::lock_guard lock(mutex_);
    return remove(source, id);
}

bool UnprovenTable::proved(std::string_view source, Id id, UnprovenLimits limits) {
    std::lock_guard lock(mutex_);
    remember_proved(source, limits.shielded);
    return remove(source, id);
}

bool UnprovenTable::remove(std::string_view source, Id id) {
    auto it = sources_.find(source);
    // An id that was already evicted or removed erases nothing and yields false, so size_ is
    // decremented only once per entry.
    if (it == sources_.end() || it->second.entries.erase(id) == 0) return false;
    --size_;
    if (it->second.entries.empty()) sources_.erase(it);
    return true;
}

void UnprovenTable::remember_proved(std::string_view source, std::size_t keep) {
    if (keep == 0) return;
    auto it = proved_.find(source);
    if (it == proved_.end()) {
        if (proved_.size() >= keep) {
            // The oldest is the entry with the smallest proof counter. That source, if live, loses
            // its shield.
            auto oldest = std::min_element(proved_.begin(), proved_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            if (auto live = sources_.find(oldest->first); live != sources_.end()) live->second.shielded = false;
            proved_.erase(oldest);
        }
        it = proved_.emplace(std::string(source), 0).first;
    }
    // proofs_ only grows, so proving again makes a source the newest.
    it->second = ++proofs_;
    if (auto live = sources_.find(source); live != sources_.end()) live->second.shielded = true;
}

std::size_t UnprovenTable::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::size_t UnprovenTable::count(std::string_view source) const {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.entries.size();
}

}  // namespace qorvex::server
