// Header lookup and target splitting (Boost.URL does the URI grammar and the decoding).
#include "http_request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace rover::web {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal takes its length from a alone and would
  // read past a shorter b. The casts keep negative char values out of tolower, where they are
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return same_name(f.first, name); });
}

std::string HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool QueryParams::has(std::string_view key) const {
  // Keys compare exactly, unlike header names. A key sent without a value still counts here, while
  // get gives "" for it.
  return std::any_of(params_.begin(), params_.end(), [&](const auto& p) { return p.first == key; });
}

std::string QueryParams::get(std::string_view key) const {
  for (const auto& [k, value] : params_) {
    if (k == key) return value;
  }
  return {};
}

bool split_target(std::string_view target, std::string& path, QueryParams& query) {
  // Cleared before parsing, so a reused query object keeps nothing from an earlier target.
  path.clear();
  query = {};
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view{target.data(), target.size()});
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  path = url.path();
  if (path.empty()) path.push_back('/');
  boost::urls::encoding_opts form;
  form.space_as_plus = true;  // HTML forms send a space as '+'
  // The parsed URL only refers to the target's characters, so key and value are copied into
  // strings of their own; a+b%21 arrives as "a b!".
  for (auto param : url.params(form)) query.add(std::string{param.key}, std::string{param.value});
  return true;
}

}  // namespace rover::web
