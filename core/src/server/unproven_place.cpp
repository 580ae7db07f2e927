/*
 * Registers one connection with the unproven table and turns the table's eviction into an early
 * end of that connection's own waits. take creates the Signal first, hands the table a callback
 * that holds it only weakly, and runs whatever eviction the table returns once admit has come
 * back. progressed and proved pass the source and id on to the table. give_back, called from
 * proved and from the destructor, clears table_ on its first call, so the table is left at most
 * once.
 */
#include "server/unproven_place.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/memory_return.hpp"

namespace qorvex::server {

struct UnprovenPlace::Signal {
    explicit Signal(const asio::any_io_executor& ex) : timer(ex) {}
    // The connection's pending deadline.
    asio::steady_timer timer;
    // Set only by the posted eviction, and read by evicted() and wait_until, all on the
    // connection's executor.
    bool evicted = false;
};

std::optional<UnprovenPlace> UnprovenPlace::take(UnprovenTable& table, const asio::ip::address& peer,
                                                 const asio::any_io_executor& connection_executor, Instant now,
                                                 UnprovenLimits limits) {
    UnprovenPlace place;
    place.source_ = source_of(peer);
    place.limits_ = limits;
    place.signal_ = std::make_shared<Signal>(connection_executor);
    std::weak_ptr<Signal> weak = place.signal_;
    // The weak capture keeps the table from holding the Signal alive, so the table never decides
    // when the Signal and its timer are destroyed.
    auto evict = [weak, connection_executor] {
        asio::post(connection_executor, [weak] {
            // Gone already: the connection ended by itself meanwhile.
            if (const std::shared_ptr<Signal> signal = weak.lock()) {
                signal->evicted = true;
                signal->timer.cancel();
            }
        });
    };
    UnprovenTable::Admission admission = table.admit(place.source_, now, std::move(evict), limits);
    // table_ is still null here, so the discarded place's destructor gives nothing back.
    if (!admission.admitted()) return std::nullopt;
    place.table_ = &table;
    place.id_ = admission.id;
    // This is the callback of the connection that gave way, possibly one of this source's own, run
    // only after admit has released the table's lock.
    if (admission.evict) admission.evict();
    return place;
}

// other keeps a null table_ and no Signal, so its destructor leaves nothing and its evicted()
// reads false.
UnprovenPlace::UnprovenPlace(UnprovenPlace&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      source_(std::move(other.source_)),
      id_(other.id_),
      limits_(other.limits_),
      signal_(std::move(other.signal_)),
      proved_(other.proved_) {}

void UnprovenPlace::progressed() {
    if (table_ != nullptr) table_->progressed(source_, id_);
}

void UnprovenPlace::proved() {
    proved_ = true;
    if (table_ == nullptr) return;
    table_->proved(source_, id_, limits_);
    give_back();
}

bool UnprovenPlace::evicted() const { return signal_ && signal_->evicted; }

asio::awaitable<void> UnprovenPlace::wait_until(Instant deadline) {
    std::error_code ignored;
    // A default-constructed place has no Signal, so it waits out the full deadline and cannot be
    // evicted.
    if (!signal_) {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return;
    }
    // The cancel has already run, so a new wait would not be cut short and would last until the
    // deadline.
    if (signal_->evicted) co_return;
    // Keeps the timer alive across the wait whatever happens to the place.
    const std::shared_ptr<Signal> signal = signal_;
    signal->timer.expires_at(deadline);
    co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void UnprovenPlace::give_back() {
    if (table_ == nullptr) return;
    UnprovenTable& table = *std::exchange(table_, nullptr);
    // After proved() the table has let the place go already.
    if (!proved_) table.leave(source_, id_);
    // Once a burst of connections is over, what they held goes back to the
    // system instead of staying with the process.
    static std::atomic<std::size_t> given_back{0};
    // The counter is shared by every place in the process. Memory is returned only when at least
    // kReturnMemoryAfter places have been given back since the last return and the table holds no
    // connection at that moment. Otherwise the count keeps growing.
    if (given_back.fetch_add(1) + 1 >= kReturnMemoryAfter && table.size() == 0) {
        given_back = 0;
        return_free_memory();
    }
}

IoError evicted_error() { return IoError(ErrorKind::Other, std::string(kEvictedText)); }

}  // namespace qorvex::server
