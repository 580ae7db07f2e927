// Cost of the wire layer per message: decoding tablet lines, encoding frames,
// checking an auth proof, and line reading throughput over a memory stream.
#include <benchmark/benchmark.h>

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/base64url.hpp"
#include "proto/frame_reader.hpp"
#include "proto/memory_stream.hpp"
#include "proto/messages.hpp"
#include "server/auth_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

using namespace qorvex;

const std::string kPress =
    "{\"t\":\"press\",\"seq\":123456,\"action\":\"v_engineering_assignment_weapons_increase\","
    "\"key\":\"lalt+f5\"}\n";

// Each iteration decodes the same frame, trailing newline included, so the bytes reported are
// iterations times the frame's full length; a frame that fails to decode marks the run as an error
// instead of timing the failure path.
void decode(benchmark::State& state, std::string frame) {
    for (auto _ : state) {
        auto up = proto::decode_up(frame);
        benchmark::DoNotOptimize(up);
        if (!up) state.SkipWithError("did not decode");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK_CAPTURE(decode, ping, std::string("{\"t\":\"ping\",\"seq\":42}\n"));
BENCHMARK_CAPTURE(decode, press, kPress);
// The same press in array form, to compare with the object form above.
BENCHMARK_CAPTURE(decode, press_array, std::string("[\"press\",7,\"v_power_toggle\",\"f5\"]\n"));
BENCHMARK_CAPTURE(decode, auth,
                  std::string("{\"t\":\"auth\",\"role\":\"keys\",\"mac\":\"1mY_LqLtdKeD57oSrxT8Np2zqM6Hk_"
                              "Rd-QEDY4YGHMM\",\"device\":\"Galaxy Tab S9\"}\n"));
// substr(1) drops the press line's opening brace, so its fields continue an object that starts
// with a nested note field of arrays, null and escapes, all of which the decoder must skip.
BENCHMARK_CAPTURE(decode, press_with_extras,
                  std::string("{\"note\":{\"a\":[1,2,3,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\"},") +
                      kPress.substr(1));

void encode(benchmark::State& state, proto::Down message) {
    for (auto _ : state) {
        auto frame = proto::encode_frame(message);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK_CAPTURE(encode, ack, proto::Down{proto::down::Ack{123456, "ok", "LAlt+F5"}});
BENCHMARK_CAPTURE(encode, status, proto::Down{proto::down::Status{"focused", true, "C:\\Games\\LIVE", 2}});
BENCHMARK_CAPTURE(encode, saw, proto::Down{proto::down::Saw{"v_engineering_assignment_weapons_increase"}});
BENCHMARK_CAPTURE(encode, hello,
                  proto::Down{proto::down::Hello{1, "0a1b2c3d", "DESKTOP-PC", "AAAAAAAAAAAAAAAAAAAAAA"}});

// The proof is built once, outside the loop, as a base64url-encoded HMAC-SHA256 with the key bytes
// 0 to 31 over the label, "keys|" and the nonce, so only verification is timed.
void verify_auth_proof(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    std::string nonce = "q2Xw0m9vY2FsLXRlc3QtMQ";
    std::string input = std::string(server::kAuthProofLabel) + "keys|" + nonce;
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &len);
    std::string proof = base64url_encode(std::span<const std::uint8_t>(mac, len));
    for (auto _ : state) {
        bool ok = server::verify_auth_proof(key, "keys", nonce, proof);
        benchmark::DoNotOptimize(ok);
        // A refused proof means the input built above no longer matches what verify_auth_proof
        // checks, so the run is marked as an error.
        if (!ok) state.SkipWithError("refused");
    }
}
BENCHMARK(verify_auth_proof);

// Lines of press requests, arriving in network-sized reads of 1,400 bytes.
void read_frame_throughput(benchmark::State& state) {
    // kPress is 96 bytes, so 2000 lines make 192,000 bytes; 96 does not divide 1400, so many lines
    // straddle two pushed chunks.
    constexpr int kLines = 2000;
    std::string all;
    for (int i = 0; i < kLines; ++i) all += kPress;
    // A fresh io_context, stream and reader each iteration, so their setup and the chunk copies
    // are timed too.
    for (auto _ : state) {
        asio::io_context io;
        proto::MemoryStream stream(io.get_executor());
        for (std::size_t at = 0; at < all.size(); at += 1400) stream.push(all.substr(at, 1400));
        proto::BufferedReader<proto::MemoryStream&> reader(stream);
        int lines = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await proto::read_frame(reader);
                    // The loop stops on an error or an empty result; unless every line was read
                    // first, the count check below flags it.
                    if (!r || !*r) break;
                    ++lines;
                }
            },
            asio::detached);
        // The coroutine is the only work, so run returns once it ends.
        io.run();
        if (lines != kLines) state.SkipWithError("lost lines");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(read_frame_throughput);

}  // namespace

BENCHMARK_MAIN();
