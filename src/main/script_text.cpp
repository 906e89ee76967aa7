/*
 * Builds init scripts by assigning text to window globals and then appending the bridge script.
 * Each value passes through quote_script_string, which walks it one code point at a time and
 * either copies the bytes or writes an escape, so a quote or line break inside it cannot end the
 * literal early. The globals are assigned ahead of the bridge text, so they are set by the time
 * that text runs.
 */
#include "main/script_text.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velto {

namespace {

bool printable(UChar32 c) {
  // The plain space is itself a space separator, so it must be accepted before the switch; U+00A0
  // and its like get escaped.
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_ascii_digit(std::string_view text, std::int32_t at) {
  return at < static_cast<std::int32_t>(text.size()) && text[static_cast<std::size_t>(at)] >= '0' &&
         text[static_cast<std::size_t>(at)] <= '9';
}

}  // namespace

std::string quote_script_string(std::string_view text) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the code point, or past an ill-formed run with c negative, so each pass makes
    // progress and start..i is what was consumed.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) {
      // A byte run that is not UTF-8 has no place in a script; it stands for U+FFFD.
      out += "\\u{fffd}";
      continue;
    }
    switch (c) {
      case 0:
        // "\0" before a digit would read as an octal escape (a syntax error in strict code).
        out += is_ascii_digit(text, i) ? "\\u{0}" : "\\0";
        continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    // Combining marks are escaped so that one cannot merge visually with the character or quote
    // before it. Nothing below U+0300 has this property, so the lookup is skipped there.
    if (!printable(c) || (c > 0x2FF && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string main_init_script(std::string_view start_address, std::string_view boot_language) {
  std::string script = "window.__VT_PANEL_URL=";
  script += quote_script_string(start_address);
  script += ";\nwindow.__VT_BOOT_LANG=";
  script += quote_script_string(boot_language);
  script += ";\n";
  script += bridge_script();
  return script;
}

std::string window_init_script(std::string_view panel_address) {
  std::string script = "window.__VT_PANEL_URL=";
  script += quote_script_string(panel_address);
  script += ";\n";
  script += bridge_script();
  return script;
}

}  // namespace velto
