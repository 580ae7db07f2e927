// Tests read log lines through log::Capture; keep standard error quiet.
#include "common/log.hpp"

namespace {
const bool quiet = [] {
    qorvex::log::set_stderr(false);
    return true;
}();
}  // namespace
