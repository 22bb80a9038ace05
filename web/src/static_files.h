// The operator page's files: `/` is index.html, `/static/NAME` a file of the folder and
// nothing outside it. Whole files only: a Range header is ignored, so no request can
// make the answer larger than the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "http_router.h"

namespace rover::web {

void add_page_routes(HttpRouter& router, const std::filesystem::path& static_dir);

// The file `relative` (a decoded path below the folder, segments separated by '/') as an
// answer; 404 for a name that leaves the folder, names a folder or does not exist.
HttpResponse static_file(const std::filesystem::path& dir, std::string_view relative);

// The Content-Type for a file name's extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace rover::web
