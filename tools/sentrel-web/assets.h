// The style sheet, the refresh script and the icon, built into the program: the page needs
// nothing from disk or from elsewhere.
#pragma once

#include <string_view>

namespace web {

struct Asset {
  std::string_view path;  // "/assets/style.css", ...
  std::string_view content_type;
  std::string_view body;
};

// The asset at `path`; null when there is none.
const Asset* find_asset(std::string_view path);

}  // namespace web
