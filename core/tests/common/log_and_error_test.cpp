/*
 * Checks that a TLS stream cut short maps to an unexpected-end IoError with a fixed text, and that
 * log::Capture records the formatted lines of each named logger in the order they were emitted.
 */
#include <gtest/gtest.h>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "common/io_error.hpp"
#include "common/log.hpp"

namespace qorvex {

TEST(IoError, TlsDropWithoutCloseAlertIsAnUnexpectedEnd) {
    auto e = IoError::from_error_code(asio::ssl::error::stream_truncated);
    EXPECT_EQ(e.kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(e.text, kTlsTruncatedText);
}

TEST(Log, CaptureSeesLinesPerTarget) {
    log::Capture cap;
    // Capture keeps only the formatted message, not level or target, in what lines() returns.
    log::get("qorvex_core::binds")->info("binds: {} changed actions from {}", 3, "x.xml");
    log::get("qorvex_core::presser")->warn("other");
    EXPECT_EQ(cap.lines("qorvex_core::binds"), std::vector<std::string>{"binds: 3 changed actions from x.xml"});
    auto all = cap.records();
    ASSERT_EQ(all.size(), 2u);
    // Records keep emission order, so index 1 is the presser warning.
    EXPECT_EQ(all[1].target, "qorvex_core::presser");
    EXPECT_EQ(all[1].level, spdlog::level::warn);
}

}  // namespace qorvex
