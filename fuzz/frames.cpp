// read_frame over a stream whose reads bring the input in pieces: the first
// byte chooses the piece sizes, the rest is what the tablet sends. Every
// frame handed out is a line of at most 4096 bytes ending in its LF, valid
// UTF-8, and exactly the next bytes of the stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "check.hpp"
#include "common/utf8.hpp"
#include "proto/frame_reader.hpp"
#include "proto/memory_stream.hpp"

using namespace qorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + std::size_t{data[0]} * 37;  // 1 to 9436 bytes a read
    const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

    asio::io_context io;
    proto::MemoryStream stream(io.get_executor());
    for (std::size_t at = 0; at < sent.size(); at += piece) stream.push(std::string(sent.substr(at, piece)));
    proto::BufferedReader reader(std::move(stream));

    std::string received;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto frame = co_await proto::read_frame(reader);
                if (!frame || !*frame) co_return;
                const std::string& line = **frame;
                FUZZ_CHECK(!line.empty() && line.size() <= proto::kMaxFrameSize && line.back() == '\n');
                FUZZ_CHECK(line.find('\n') == line.size() - 1);
                FUZZ_CHECK(is_valid_utf8(line));
                received += line;
            }
        },
        [&](std::exception_ptr e) {
            FUZZ_CHECK(!e);
            ended = true;
        });
    io.run();
    FUZZ_CHECK(ended);
    FUZZ_CHECK(sent.starts_with(received));
    return 0;
}
