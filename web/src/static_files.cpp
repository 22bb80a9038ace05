// Static files read whole per request: the page is a handful of small files.
#include "static_files.h"

#include <fstream>
#include <sstream>

namespace rover::web {

namespace {
// Larger files are not the page's: refuse instead of reading them into memory.
constexpr std::uintmax_t max_file_bytes = 4 * 1024 * 1024;

// Each segment a plain name: no empty, ".", ".." or NUL-carrying segment, no backslash.
bool plain_relative_name(std::string_view relative) {
  if (relative.empty()) return false;
  while (true) {
    std::size_t slash = relative.find('/');
    std::string_view segment = relative.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view{"\0\\", 2}) != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}
}  // namespace

std::string_view content_type_for(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

HttpResponse static_file(const std::filesystem::path& dir, std::string_view relative) {
  if (!plain_relative_name(relative)) return error_response(404, "");
  std::error_code ec;
  const std::filesystem::path file = dir / std::filesystem::path{std::string{relative}};
  // No symbolic link below the folder is followed, wherever it points: what the folder
  // serves is what it holds, and a link put there later cannot widen it. (The folder
  // itself may be a link, as an installed copy often is.)
  std::filesystem::path walked = dir;
  for (const auto& part : std::filesystem::path{std::string{relative}}) {
    walked /= part;
    auto status = std::filesystem::symlink_status(walked, ec);
    if (ec || std::filesystem::is_symlink(status)) return error_response(404, "");
  }
  if (!std::filesystem::is_regular_file(file, ec) || ec) return error_response(404, "");
  // A file larger than any of the page's is not served, rather than read whole into memory
  // for every request.
  if (std::filesystem::file_size(file, ec) > max_file_bytes || ec) return error_response(404, "");
  std::ifstream in{file, std::ios::binary};
  if (!in) return error_response(404, "");
  std::ostringstream text;
  text << in.rdbuf();
  return text_response(200, text.str(), std::string{content_type_for(file)});
}

void add_page_routes(HttpRouter& router, const std::filesystem::path& static_dir) {
  router.route("GET", "/", [static_dir](const HttpRequest&) {
    HttpResponse page = static_file(static_dir, "index.html");
    if (page.status == 404) {
      return text_response(500, "operator page missing: " + (static_dir / "index.html").string() + "\n");
    }
    return page;
  });
  router.route_prefix("GET", "/static/", [static_dir](const HttpRequest& req) {
    return static_file(static_dir, std::string_view{req.path}.substr(std::string_view{"/static/"}.size()));
  });
}

}  // namespace rover::web
