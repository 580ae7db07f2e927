#pragma once
// Reading LF-terminated lines from a tablet. A connection keeps one
// BufferedReader for its whole life: bytes that arrive behind a line wait in
// its buffer for the next read_frame, and whoever takes the stream over later
// (the game pipe) takes them out with take_buffered().
//
// Works over any asio AsyncReadStream: a TCP socket, an asio::ssl::stream, or
// a MemoryStream in tests. BufferedReader<S> owns the stream;
// BufferedReader<S&> only refers to one that lives elsewhere.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/io_error.hpp"

namespace qorvex::proto {

inline constexpr std::size_t kReaderBufferSize = 8192;
// The longest line a tablet may send, its LF included.
inline constexpr std::size_t kMaxFrameSize = 4096;

template <class Stream>
class BufferedReader {
public:
    using stream_type = std::remove_reference_t<Stream>;

    template <class S>
    explicit BufferedReader(S&& stream)
        : stream_(std::forward<S>(stream)), buffer_(std::make_unique<char[]>(kReaderBufferSize)) {}

    stream_type& stream() { return stream_; }

    // The bytes read from the stream but not yet handed out.
    std::string_view buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }

    // Hands out the unread bytes and empties the buffer.
    std::string take_buffered() {
        std::string out(buffered());
        begin_ = end_ = 0;
        return out;
    }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ >= end_) begin_ = end_ = 0;
    }

    // One read from the stream into the empty buffer. End of stream is no
    // error: the buffer just stays empty. An interrupted read is retried.
    asio::awaitable<std::error_code> refill() {
        begin_ = end_ = 0;
        for (;;) {
            std::error_code ec;
            std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer_.get(), kReaderBufferSize),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            end_ = n;
            if (ec == asio::error::interrupted && n == 0) continue;
            if (ec == asio::error::eof) ec.clear();
            // Bytes that came with an error are kept; the error shows on the next read.
            if (n > 0) ec.clear();
            co_return ec;
        }
    }

private:
    Stream stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

template <class S>
BufferedReader(S&&) -> BufferedReader<S>;

// A line with its LF, or none at the end of the stream.
using FrameResult = IoResult<std::optional<std::string>>;

// Moves buffered bytes into the line, at most `budget` of them and up to the
// first LF. Gives the number of bytes taken and whether the line is complete.
struct LinePart {
    std::size_t taken = 0;
    bool complete = false;
};
LinePart append_line_part(std::string_view buffered, std::size_t budget, std::string& line);

// The result of a gathered line: a UTF-8 check first, then end of stream for
// an empty line, then "line too long" for a line without its LF.
FrameResult finish_frame(std::string line);

// Reads one line of at most kMaxFrameSize bytes, LF included; the budget is
// fresh for every call. Gives the line, none when the stream ended before its
// first byte, or an error (a failed read, "line too long", invalid UTF-8).
// Needs sole use of the reader for the whole call. A cancelled call loses the
// part of a line it had gathered, so cancel it only when the connection ends.
template <class Stream>
asio::awaitable<FrameResult> read_frame(BufferedReader<Stream>& reader) {
    std::string line;
    std::size_t budget = kMaxFrameSize;
    while (budget > 0) {
        if (reader.buffered().empty()) {
            if (auto ec = co_await reader.refill()) co_return std::unexpected(IoError::from_error_code(ec));
            if (reader.buffered().empty()) break;
        }
        auto part = append_line_part(reader.buffered(), budget, line);
        reader.consume(part.taken);
        budget -= part.taken;
        if (part.complete) break;
    }
    co_return finish_frame(std::move(line));
}

}  // namespace qorvex::proto
