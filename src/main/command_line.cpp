#include "main/command_line.h"

#include "shared_signin/text.h"

namespace velto {

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0, n = line.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  if (n == 0) return args;
  // The program name: quotes toggle, backslashes are plain.
  std::u16string name;
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(c)) break;
    name += c;
  }
  args.push_back(std::move(name));
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::expected<std::vector<std::string>, std::size_t> command_line_arguments(std::u16string_view line) {
  std::vector<std::string> out;
  auto args = split_command_line(line);
  for (std::size_t k = 0; k < args.size(); ++k) {
    auto utf8 = shared_signin::utf16_to_utf8(args[k]);
    if (!utf8) return std::unexpected(k);
    out.push_back(std::move(*utf8));
  }
  return out;
}

std::u16string quote_argument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  std::size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one of its own.
    out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, u'\\');  // before the closing quote
  out += u'"';
  return out;
}

}  // namespace velto
