#include "shared_signin/handoff.h"

#include "shared_signin/text.h"
#include "velto/settings.h"

namespace shared_signin {

std::string platform_origin() { return std::string("https://") + velto::settings::panel_host; }

std::string percent_encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string clean_next_path(std::string_view address) {
  std::string_view s = trim_unicode_space(address);
  if (auto scheme_end = s.find("://"); scheme_end != std::string_view::npos) s.remove_prefix(scheme_end + 3);
  auto start = s.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  // A URL parser drops tab, LF and CR anywhere and reads "\" as "/" in an https address, so
  // "/\\h" and "/<TAB>/h" would name the host h: those go first, then the leading run of
  // slashes becomes one.
  std::string path;
  for (char c : s.substr(start))
    if (c != '\t' && c != '\n' && c != '\r') path.push_back(c);
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::size_t slashes = path.find_first_not_of("/\\");
  if (slashes == std::string::npos) return "/";
  return "/" + path.substr(slashes);
}

std::string sso_session_url(std::string_view ticket, std::string_view next_path) {
  return platform_origin() + "/api/sso/session?ticket=" + percent_encode_component(ticket) +
         "&next=" + percent_encode_component(next_path);
}

}  // namespace shared_signin
