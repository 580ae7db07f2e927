#include "server/unproven_table.hpp"

#include <algorithm>
#include <utility>

namespace qorvex::server {

std::string source_of(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

UnprovenTable::Admission UnprovenTable::admit(std::string_view source, Evict on_evict, UnprovenLimits limits) {
    const std::size_t per_source = std::max<std::size_t>(limits.per_source, 1);
    const std::size_t total = std::max<std::size_t>(limits.total, 1);
    std::lock_guard lock(mutex_);
    Admission admission;
    auto own = sources_.find(source);
    if (own == sources_.end()) own = sources_.emplace(std::string(source), Entries{}).first;
    if (own->second.size() >= per_source) {
        admission.evict = take_oldest(own);
    } else if (size_ >= total) {
        // The source that holds the most gives way; of equals, the one whose
        // oldest connection has waited longest.
        auto most = sources_.end();
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            if (it->second.empty()) continue;
            if (most == sources_.end() || it->second.size() > most->second.size() ||
                (it->second.size() == most->second.size() && it->second.begin()->first < most->second.begin()->first)) {
                most = it;
            }
        }
        admission.evict = take_oldest(most);
        if (most != own && most->second.empty()) sources_.erase(most);
    }
    admission.id = next_id_++;
    own->second.emplace(admission.id, std::move(on_evict));
    ++size_;
    return admission;
}

UnprovenTable::Evict UnprovenTable::take_oldest(std::map<std::string, Entries, std::less<>>::iterator it) {
    auto oldest = it->second.begin();
    Evict evict = std::move(oldest->second);
    it->second.erase(oldest);
    --size_;
    return evict;
}

bool UnprovenTable::leave(std::string_view source, Id id) {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end() || it->second.erase(id) == 0) return false;
    --size_;
    if (it->second.empty()) sources_.erase(it);
    return true;
}

std::size_t UnprovenTable::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::size_t UnprovenTable::count(std::string_view source) const {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.size();
}

}  // namespace qorvex::server
