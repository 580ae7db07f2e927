// Throughput of the service's channels: the key-watch broadcast, the status
// watch and a connection's outgoing frame queue.
#include <benchmark/benchmark.h>

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/broadcast.hpp"
#include "common/frame_queue.hpp"
#include "common/watch.hpp"

namespace {

using namespace qorvex;

void BM_BroadcastSendAndTake(benchmark::State& state) {
    Broadcast<std::string> bc(64);
    std::vector<BroadcastReceiver<std::string>> rxs;
    for (int i = 0; i < state.range(0); ++i) rxs.push_back(bc.subscribe());
    const std::string name = "v_power_toggle_weapons";
    for (auto _ : state) {
        bc.send(name);
        for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendAndTake)->Arg(1)->Arg(4)->Arg(16);

void BM_WatchSendIfChanged(benchmark::State& state) {
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    int v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watch.send_if_changed(++v / 2));  // every other send is equal
    }
}
BENCHMARK(BM_WatchSendIfChanged);

// One producer and one writer coroutine on one context, through a queue of
// 64 frames: the producer waits for room whenever the writer falls behind.
void BM_FrameQueueThroughCoroutines(benchmark::State& state) {
    const int frames = 10000;
    const std::string frame(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        asio::io_context ctx;
        auto [tx, rx] = make_bounded_queue<std::string>(frame_queue_capacity);
        asio::co_spawn(
            ctx,
            [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                FrameSender mine = std::move(tx);
                for (int i = 0; i < frames; ++i) co_await mine.send(frame);
            },
            asio::detached);
        std::size_t bytes = 0;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                while (auto f = co_await rx.receive()) bytes += f->size();
            },
            asio::detached);
        ctx.run();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_FrameQueueThroughCoroutines)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
