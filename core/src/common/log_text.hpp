#pragma once
// Text that a peer chose (a tablet's role or device name), made safe to put
// into a log line: nothing in it can end the line, start a forged one, or
// steer a terminal or viewer. What is sent on the wire or shown on the page
// keeps the text as it is; only log lines use this.

#include <string>
#include <string_view>

namespace qorvex::log {

// The text with every character that could forge or hide log content
// written as an escape: tab, line feed and carriage return as \t \n \r, other
// control characters (U+0000–U+001F, U+007F–U+009F), the line and paragraph
// separators and the bidirectional controls as \u{hex}, a byte that is not
// valid UTF-8 as \xHH, and the backslash itself as \\ so that an escape in
// the log always means one of these. Everything else is kept.
std::string escape(std::string_view text);

}  // namespace qorvex::log
