#pragma once
// An in-memory asio stream for tests and benchmarks. Reads deliver the pushed
// chunks in order (a read never spans two chunks, so a chunk is what one
// network read would bring), then the pushed errors where they were queued,
// then end of stream. Writes are collected. Every operation completes through
// the executor, as a socket's would.

#include <cstddef>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace qorvex::proto {

class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    explicit MemoryStream(executor_type executor) : executor_(std::move(executor)) {}

    executor_type get_executor() { return executor_; }

    MemoryStream& push(std::string bytes) {
        if (!bytes.empty()) steps_.emplace_back(std::move(bytes));
        return *this;
    }
    MemoryStream& push_error(std::error_code ec) {
        steps_.emplace_back(ec);
        return *this;
    }

    // How many reads were made, and everything written so far.
    std::size_t reads() const { return reads_; }
    const std::string& written() const { return written_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                auto [ec, n] = read_now(bufs);
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& bufs) {
                std::size_t n = asio::buffer_size(bufs);
                std::size_t at = written_.size();
                written_.resize(at + n);
                asio::buffer_copy(asio::buffer(written_.data() + at, n), bufs);
                complete(std::move(handler), std::error_code{}, n);
            },
            token, buffers);
    }

private:
    template <class MutableBuffers>
    std::pair<std::error_code, std::size_t> read_now(const MutableBuffers& bufs) {
        ++reads_;
        if (steps_.empty()) return {asio::error::eof, 0};
        if (auto* ec = std::get_if<std::error_code>(&steps_.front())) {
            auto out = *ec;
            steps_.pop_front();
            return {out, 0};
        }
        auto& chunk = std::get<std::string>(steps_.front());
        std::size_t n = asio::buffer_copy(bufs, asio::buffer(chunk));
        chunk.erase(0, n);
        if (chunk.empty()) steps_.pop_front();
        return {std::error_code{}, n};
    }

    template <class Handler>
    void complete(Handler handler, std::error_code ec, std::size_t n) {
        auto ex = asio::get_associated_executor(handler, executor_);
        asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }

    executor_type executor_;
    std::deque<std::variant<std::string, std::error_code>> steps_;
    std::size_t reads_ = 0;
    std::string written_;
};

}  // namespace qorvex::proto
