#pragma once
// The page's own origin. The web view shows nothing else, and only a page
// from it may call the program's commands.

#include <string_view>

namespace velket::shell {

inline constexpr std::string_view kPageOrigin = "velket://app/";

// Whether a URI is one of the page's own files (the scheme and host exactly,
// as the web view writes them: lower case).
inline bool is_page_uri(std::string_view uri) { return uri.starts_with(kPageOrigin); }

}  // namespace velket::shell
