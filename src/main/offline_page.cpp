// The offline page's text: the template and its insertion points.
#include <cstddef>

#include "offline_page.h"

// Declared outside the namespace because the definitions have global names. The size travels
// separately, so the view below needs no terminating null.
extern const unsigned char resource_offline_html[];
extern const std::size_t resource_offline_html_size;

namespace velto {

const std::string_view OFFLINE_PAGE_TEMPLATE(reinterpret_cast<const char*>(resource_offline_html),
                                             resource_offline_html_size);

// Looks at each input character once, so an "&" it has just written is not escaped again: "<b"
// becomes "&lt;b". The single quote passes through, so the result fits text and double-quoted
// attributes.
std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string script_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // the control-character test below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003C"; break;  // no "</script>" or "<!--" inside the element
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line terminators
          // U+2028 is the bytes E2 80 A8. Two are skipped here and the loop's own step passes the
          // third.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string offline_error_line(std::int32_t status) {
  return "کدِ خطا · error " + std::to_string(status);
}

std::string render_offline_page(const OfflinePageArgs& args, std::int32_t status) {
  const std::string_view tmpl = OFFLINE_PAGE_TEMPLATE;
  const std::string title = escape_html_text(args.title);
  const std::string line = escape_html_text(offline_error_line(status));
  const std::string retry = script_string_literal(args.retry);
  // One pass over the template, so that inserted text is never scanned for markers.
  std::string out;
  // The title counts twice because the template holds it twice. This only saves reallocations.
  out.reserve(tmpl.size() + 2 * title.size() + line.size() + retry.size());
  std::size_t at = 0;
  while (true) {
    // A "{{" with no "}}" after it ends the loop, and the tail is copied as it stands. An unknown
    // key is copied with its braces.
    std::size_t open = tmpl.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(at, open - at));
    std::string_view key = tmpl.substr(open + 2, close - open - 2);
    if (key == "TITLE") out += title;
    else if (key == "ERROR_LINE") out += line;
    else if (key == "RETRY") out += retry;
    else out.append(tmpl.substr(open, close + 2 - open));
    at = close + 2;
  }
  out.append(tmpl.substr(at));
  return out;
}

}  // namespace velto
