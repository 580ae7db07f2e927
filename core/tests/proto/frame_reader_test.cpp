/*
 * Tests read_frame over a BufferedReader, where each call yields an error, an empty optional at
 * end of stream, or one line including its "\n". The fixture runs each read to completion on its
 * own io_context over a MemoryStream, whose scripted chunks and errors decide what each underlying
 * read returns. Cases pin the 4096-byte line limit, UTF-8 checking and error kinds, and show that
 * bytes read past a frame stay buffered for the next call. Further tests cover find_utf8_fault, a
 * loopback TCP socket and a TLS stream.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include "common/utf8.hpp"
#include "proto/frame_reader.hpp"
#include "proto/memory_stream.hpp"

namespace qorvex::proto {
namespace {

class ReadFrameTest : public ::testing::Test {
protected:
    template <class Stream>
    FrameResult read(BufferedReader<Stream>& reader) {
        std::optional<FrameResult> out;
        // The handler rethrows any exception from the coroutine so the test fails on it; otherwise
        // it stores the result, which io.run() guarantees before returning.
        asio::co_spawn(io, read_frame(reader), [&](std::exception_ptr e, FrameResult r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        io.run();
        // run() leaves the context stopped once it runs out of work, so restart is needed before
        // the next read can run.
        io.restart();
        return std::move(*out);
    }

    FrameResult read() { return read(reader); }

    std::string frame() {
        auto r = read();
        EXPECT_TRUE(r.has_value()) << r.error().text;
        if (!r || !*r) return "<none>";
        return **r;
    }

    void expect_error(ErrorKind kind, const std::string& text) {
        auto r = read();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, kind);
        EXPECT_EQ(r.error().text, text);
    }

    void expect_end() {
        auto r = read();
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_FALSE(r->has_value());
    }

    asio::io_context io;
    MemoryStream stream{io.get_executor()};
    // reader holds a reference to stream, so stream must be declared, and thus built, before it.
    BufferedReader<MemoryStream&> reader{stream};
};

TEST_F(ReadFrameTest, FrameOfExactly4096BytesIsWhole) {
    // 4095 bytes plus the LF make exactly 4096, the largest frame returned whole.
    std::string line(4095, 'a');
    line += '\n';
    stream.push(line);
    EXPECT_EQ(frame(), line);
    expect_end();
}

TEST_F(ReadFrameTest, LongLineFailsAfterConsumingItsFirst4096Bytes) {
    // The first call fails after consuming 4096 bytes, leaving the last 4 'a' and the LF as the
    // next frame.
    stream.push(std::string(4100, 'a') + "\n");
    expect_error(ErrorKind::Other, "line too long");
    EXPECT_EQ(frame(), "aaaa\n");
}

TEST_F(ReadFrameTest, TwoFramesInOneReadNeedOneRead) {
    stream.push("{\"t\":\"ping\",\"seq\":1}\n{\"t\":\"ping\",\"seq\":2}\n");
    EXPECT_EQ(frame(), "{\"t\":\"ping\",\"seq\":1}\n");
    EXPECT_EQ(frame(), "{\"t\":\"ping\",\"seq\":2}\n");
    // The second frame comes from bytes already buffered, so the stream is read only once.
    EXPECT_EQ(stream.reads(), 1u);
}

TEST_F(ReadFrameTest, FrameSplitOverReadsIsJoined) {
    stream.push("{\"t\":").push("\"ping\",").push("\"seq\":1}\nrest");
    EXPECT_EQ(frame(), "{\"t\":\"ping\",\"seq\":1}\n");
    // take_buffered returns the bytes read past the frame and empties the buffer.
    EXPECT_EQ(reader.take_buffered(), "rest");
    EXPECT_EQ(reader.buffered(), "");
}

TEST_F(ReadFrameTest, CutInsideCharacterIsUtf8ErrorNotTooLong) {
    // The 4096-byte window ends after 0xC3 at index 4095, so the character cut in half is reported
    // as a UTF-8 error rather than an overlong line.
    stream.push(std::string(4095, 'a') + "\xC3\xA9\n");
    expect_error(ErrorKind::InvalidData, "incomplete utf-8 byte sequence from index 4095");
}

TEST_F(ReadFrameTest, InvalidUtf8IsReportedBeforeMissingLf) {
    // Without an LF the stream ends inside the line, yet the bad byte at index 2 is what gets
    // reported.
    stream.push("ab\xFF");
    expect_error(ErrorKind::InvalidData, "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(ReadFrameTest, StreamEndingInsideLineIsTooLong) {
    stream.push("{\"t\":\"ping\"");
    expect_error(ErrorKind::Other, "line too long");
    expect_end();
}

TEST_F(ReadFrameTest, EndBeforeFrameIsNoError) { expect_end(); }

TEST_F(ReadFrameTest, ReadErrorEndsCallAndDropsPartialLine) {
    // The reset is reported and the partial "{\"t\":" is discarded, so the next call starts fresh
    // at "x\n".
    stream.push("{\"t\":").push_error(asio::error::connection_reset).push("x\n");
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);
    EXPECT_EQ(frame(), "x\n");
}

TEST_F(ReadFrameTest, InterruptedReadIsRetried) {
    stream.push_error(asio::error::interrupted).push("x\n");
    EXPECT_EQ(frame(), "x\n");
}

TEST(Utf8Fault, MatchesTheStandardTexts) {
    struct Case {
        std::string_view text;
        std::size_t index;
        std::optional<std::size_t> length;
    };
    // length is the size of the invalid sequence at index, and nullopt when the text ends inside a
    // character; for example "\xE2\x82\x41" gives 2 because the third byte breaks it.
    const Case cases[] = {
        {"\xC0\x80", 0, 1},                   // overlong
        {"a\xED\xA0\x80", 1, 1},              // encoded surrogate
        {"\xF4\x90\x80\x80", 0, 1},           // above U+10FFFF
        {"\xF5\x80", 0, 1},                   // no such lead byte
        {"\x80", 0, 1},                       // stray continuation
        {"\xE2\x82\x41", 0, 2},               // broken third byte
        {"\xF0\x9F\x98\x41", 0, 3},           // broken fourth byte
        {"ok\xF0\x9F\x98", 2, std::nullopt},  // ends inside
        {"\xE0\xA0", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fault = find_utf8_fault(c.text);
        ASSERT_TRUE(fault) << testing::PrintToString(c.text);
        EXPECT_EQ(fault->index, c.index) << testing::PrintToString(c.text);
        EXPECT_EQ(fault->length, c.length) << testing::PrintToString(c.text);
    }
    for (std::string_view good : {"", "plain", "\xC3\xA9", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80"}) {
        EXPECT_FALSE(find_utf8_fault(good)) << testing::PrintToString(good);
    }
}

// The reader over real streams: a loopback TCP socket, and a TLS stream whose
// failure must come back as an error value.
TEST(ReadFrameStreams, ReadsFromTcpSocket) {
    asio::io_context io;
    // Port 0 lets the system pick a free port on loopback.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    asio::write(client, asio::buffer(std::string_view("one\ntwo\n")));
    // Shutting down the sending side gives the server end of stream after the two lines, so the
    // third read yields an empty optional.
    client.shutdown(asio::ip::tcp::socket::shutdown_send);

    BufferedReader reader(std::move(server));
    std::vector<FrameResult> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) got.push_back(co_await read_frame(reader));
        },
        asio::detached);
    io.run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value(), "one\n");
    EXPECT_EQ(got[1].value(), "two\n");
    EXPECT_EQ(got[2].value(), std::nullopt);
}

TEST(ReadFrameStreams, TlsFailureIsAnErrorValue) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    // The context has no certificate, and no handshake is made before reading.
    asio::ssl::stream<asio::ip::tcp::socket> tls(acceptor.accept(), ctx);
    // Plain text where TLS records are expected.
    asio::write(client, asio::buffer(std::string_view("hello\n")));
    client.close();

    BufferedReader<asio::ssl::stream<asio::ip::tcp::socket>&> reader(tls);
    std::optional<FrameResult> got;
    // The exception pointer is ignored; the test checks only that an error value arrives.
    asio::co_spawn(io, read_frame(reader), [&](std::exception_ptr, FrameResult r) { got = std::move(r); });
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace qorvex::proto
