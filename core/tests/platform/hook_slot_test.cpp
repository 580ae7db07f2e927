// What the keyboard hook reports: only real events of watched keys, and
// nothing when it would have to wait for a lock.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "platform/hook_slot.hpp"

namespace qorvex::platform {
namespace {

using keys::InputKey;

const InputKey kLalt = InputKey::key(0x38);
const InputKey kRalt = InputKey::key(0x38, true);
const InputKey kLctrl = InputKey::key(0x1D);
const InputKey kRctrl = InputKey::key(0x1D, true);
const InputKey kF5 = InputKey::key(0x3F);
const InputKey kF6 = InputKey::key(0x40);

constexpr std::uintptr_t kWmKeyUp = 0x0101;
constexpr std::uintptr_t kWmSysKeyUp = 0x0105;

TEST(HookEvent, DirectionScanCodeAndExtendedFlag) {
    struct Case {
        std::uintptr_t message;
        std::uint32_t scan;
        std::uint32_t flags;
        HookEvent event;
    };
    const Case cases[] = {
        {kWmKeyDown, 0x3F, 0, {kF5, true}},
        {kWmKeyUp, 0x3F, 0x80, {kF5, false}},  // the transition bit means nothing here
        {kWmSysKeyDown, 0x38, 0x20, {kLalt, true}},
        {kWmSysKeyUp, 0x38, 0x01 | 0x20 | 0x80, {kRalt, false}},
        {kWmKeyDown, 0x1D, 0x01, {kRctrl, true}},
        {kWmKeyDown, 0x1D, 0, {kLctrl, true}},
        {0x0102, 0x3F, 0, {kF5, false}},         // any other message counts as up
        {kWmKeyDown, 0x7'003F, 0, {kF5, true}},  // only the low 16 bits of the scan code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.message << " " << c.scan << " " << c.flags);
        EXPECT_EQ(hook_event(0, c.message, c.scan, c.flags), c.event);
    }
}

TEST(HookEvent, InsertedEventsAndNegativeCodesAreNeverReported) {
    EXPECT_EQ(hook_event(0, kWmKeyDown, 0x3F, 0x10), std::nullopt);
    EXPECT_EQ(hook_event(0, kWmKeyUp, 0x38, 0x10 | 0x01), std::nullopt);
    EXPECT_EQ(hook_event(-1, kWmKeyDown, 0x3F, 0), std::nullopt);
}

class HookSlotTest : public ::testing::Test {
protected:
    HookSlotTest() {
        auto [tx, rx] = make_channel<KeyEvent>();
        rx_ = std::move(rx);
        watched_->replace({kF5, kLalt, kRctrl});
        slot_.store(watched_, std::move(tx));
    }

    std::vector<KeyEvent> drain() {
        std::vector<KeyEvent> out;
        while (auto e = rx_.try_receive()) out.push_back(*e);
        return out;
    }

    HookSlot slot_;
    std::shared_ptr<WatchedKeys> watched_ = std::make_shared<WatchedKeys>();
    Receiver<KeyEvent> rx_;
    const Instant t0_ = Instant{} + std::chrono::seconds(5);
};

TEST_F(HookSlotTest, OnlyWatchedKeysAreSentInOrderWithTheirTime) {
    EXPECT_TRUE(slot_.report({kF5, true}, t0_));
    EXPECT_FALSE(slot_.report({kF6, true}, t0_));
    EXPECT_FALSE(slot_.report({kRalt, true}, t0_));  // lalt is watched, ralt is not
    EXPECT_TRUE(slot_.report({kLalt, true}, t0_));
    EXPECT_FALSE(slot_.report({kLctrl, false}, t0_));  // rctrl is watched, lctrl is not
    EXPECT_TRUE(slot_.report({kF5, false}, t0_ + std::chrono::milliseconds(3)));
    EXPECT_EQ(drain(), (std::vector<KeyEvent>{
                           {kF5, true, t0_}, {kLalt, true, t0_}, {kF5, false, t0_ + std::chrono::milliseconds(3)}}));
}

// Runs check while another thread holds mutex (as a store or a swap of the
// set under way would), then lets that thread go.
template <typename Mutex, typename Check>
void while_held_elsewhere(Mutex& mutex, Check check) {
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::unique_lock lock(mutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    check();
    release.set_value();
    holder.join();
}

TEST_F(HookSlotTest, ABusySlotOrASetBeingReplacedDropsTheEvent) {
    while_held_elsewhere(slot_.mutex, [&] { EXPECT_FALSE(slot_.report({kF5, true}, t0_)); });
    while_held_elsewhere(watched_->mutex, [&] { EXPECT_FALSE(slot_.report({kF5, true}, t0_)); });
    EXPECT_TRUE(slot_.report({kF5, false}, t0_));
    EXPECT_EQ(drain(), (std::vector<KeyEvent>{{kF5, false, t0_}}));
}

TEST_F(HookSlotTest, AReporterThatWentAwayIsNoFault) {
    rx_ = Receiver<KeyEvent>();
    EXPECT_FALSE(slot_.report({kF5, true}, t0_));
}

TEST(HookSlot, EmptyUntilStoredAndAStoreClosesThePreviousChannel) {
    HookSlot slot;
    EXPECT_FALSE(slot.report({kF5, true}, Instant{}));

    auto first = std::make_shared<WatchedKeys>();
    first->replace({kF5});
    auto [tx1, rx1] = make_channel<KeyEvent>();
    slot.store(first, std::move(tx1));
    EXPECT_TRUE(slot.report({kF5, true}, Instant{}));

    auto second = std::make_shared<WatchedKeys>();
    second->replace({kF6});
    auto [tx2, rx2] = make_channel<KeyEvent>();
    slot.store(second, std::move(tx2));
    EXPECT_FALSE(slot.report({kF5, true}, Instant{}));
    EXPECT_TRUE(slot.report({kF6, true}, Instant{}));

    EXPECT_TRUE(rx1.try_receive());
    EXPECT_EQ(rx1.try_receive().error(), RecvError::Closed);
    EXPECT_EQ(rx2.try_receive()->key, kF6);
}

TEST(HookSlot, TheProcessSlotIsMadeOnceOnFirstUse) {
    // Other tests of this program may have made it already; once made it stays.
    HookSlot& slot = hook_slot();
    EXPECT_EQ(existing_hook_slot(), &slot);
    EXPECT_EQ(&hook_slot(), &slot);
}

}  // namespace
}  // namespace qorvex::platform
