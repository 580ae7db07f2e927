#include "shell/page_origin.hpp"

#include <gtest/gtest.h>

namespace velket::shell {
namespace {

TEST(PageOrigin, OnlyThePagesOwnFiles) {
    for (std::string_view uri : {"velket://app/index.html", "velket://app/app.js", "velket://app/"}) {
        EXPECT_TRUE(is_page_uri(uri)) << uri;
    }
    for (std::string_view uri : {"velket://app", "velket://application/index.html", "velket://app.example/index.html",
                                 "velket://other/index.html", "https://app/index.html", "about:blank",
                                 "data:text/html,<p>", "file:///etc/passwd", "", "xvelket://app/index.html"}) {
        EXPECT_FALSE(is_page_uri(uri)) << uri;
    }
}

}  // namespace
}  // namespace velket::shell
