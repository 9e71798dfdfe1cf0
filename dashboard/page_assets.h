// The page's own files, compiled into the binary.
#pragma once

#include <string_view>

struct PageAsset {
    std::string_view path;  // the route, "/" for the page itself
    std::string_view content_type;
    std::string_view body;
};

// nullptr for a path that is not one of them.
const PageAsset* find_page_asset(std::string_view path);
