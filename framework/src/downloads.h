// Downloads: where they go and under which name.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "weft/app.h"

namespace weft::detail {

// The suggested name without path separators (each becomes "_"), control characters, leading
// dots and spaces or trailing dots and spaces, at most 255 bytes; "download" when nothing is left.
std::string clean_download_name(std::string_view suggested);

// The n-th name to try for a download called `name`: the name itself, then "stem (n).ext".
std::string download_copy_name(std::string_view name, int n);

// The user's download folder; an error text when there is none (never the home folder itself).
std::expected<std::string, std::string> download_folder();

// Handles every download of the application's webviews.
void watch_downloads(App::Impl& app);

}  // namespace weft::detail
