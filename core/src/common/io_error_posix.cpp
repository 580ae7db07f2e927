#include <system_error>

#include "common/io_error.hpp"

namespace qorvex {

// On POSIX systems the system's codes are errno values.
ErrorKind os_error_kind(int code) { return error_kind_from_errno(code); }

std::string os_error_text(int code) { return trimmed_end(std::error_code(code, std::generic_category()).message()); }

}  // namespace qorvex
