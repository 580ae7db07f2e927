/*
 * Checks that an OS error code becomes an IoError with a matching kind and the system's message
 * text.
 */
#include <cerrno>

#include <gtest/gtest.h>
#include <asio/error.hpp>

#include "common/io_error.hpp"

namespace qorvex {

TEST(IoError, OsErrorTextAndKind) {
    auto e = IoError::from_os(EADDRINUSE);
    EXPECT_EQ(e.kind, ErrorKind::AddrInUse);
    // The text is the system message followed by "(os error N)" with the raw code; errors from
    // std::system_category and from asio map the same way.
    EXPECT_EQ(e.text, "Address already in use (os error 98)");
    auto n = IoError::from_error_code(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(n.kind, ErrorKind::NotFound);
    EXPECT_EQ(n.text, "No such file or directory (os error 2)");
    auto reset = IoError::from_error_code(asio::error::connection_reset);
    EXPECT_EQ(reset.kind, ErrorKind::ConnectionReset);
    EXPECT_EQ(reset.text, "Connection reset by peer (os error 104)");
}

}  // namespace qorvex
