// Page arguments: the JSON repair and the argument readers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "weft/app.h"

namespace weft {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no raw surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (at + n > s.size()) return 0;
  if (b(at + 1) < lo || b(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return 0;
  return n;
}

std::string type_name(const nlohmann::json& v) {
  if (v.is_number_float()) return "a floating-point number";
  if (v.is_number()) return "an integer";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string arg_error(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

// The value under `key`: nullptr when missing; an error for a bytes payload.
std::expected<const nlohmann::json*, std::string> lookup(const Invoke& call, std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&call.payload.value);
  if (!json) return std::unexpected(arg_error(call, key, "the arguments are bytes, not a JSON object"));
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end()) return nullptr;
  return &*it;
}

}  // namespace

namespace {

// A byte that needs a look of its own: a quote, an escape, or the start of a multi-byte
// sequence. Runs of other bytes are copied whole.
bool plain(unsigned char c) { return c != '"' && c != '\\' && c < 0x80; }

// The end of the run of plain bytes from `at` (with `printable`, control bytes end it too);
// eight bytes a step.
std::size_t plain_run(std::string_view s, std::size_t at, bool printable) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (at + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + at, 8);
    std::uint64_t odd = (x & highs) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
    if (printable) odd |= (x - ones * 0x20) & ~x & highs;
    if (odd) break;
    at += 8;
  }
  while (at < s.size() && plain(static_cast<unsigned char>(s[at])) &&
         (!printable || static_cast<unsigned char>(s[at]) >= 0x20))
    ++at;
  return at;
}

// String values at least this long that hold only plain bytes are lifted out of the text
// before the JSON parser sees it: its lexer takes several nanoseconds a byte, and the pieces of
// an upload are megabytes.
constexpr std::size_t kLiftAt = 4096;
constexpr std::string_view kLiftMark = "\\u0000";

// The nesting of the text outside its strings, followed while it is repaired, so that the
// parser and every later reader of the value only ever meet a bounded depth.
struct Nesting {
  std::size_t depth = 0;
  bool object = false;     // the text is an object: its values may nest one level more
  bool too_deep = false;
  // Values met so far, counted by what starts them outside strings: a bracket opens one, a
  // comma one more beside it (an empty array counts twice: a bound from above is enough).
  std::size_t values = 1;
  bool too_many = false;
  std::size_t last_begin = 0, last_end = 0;  // the latest string directly in the top level
  std::size_t key_begin = 0, key_end = 0;    // the key whose value went down from there

  // Follows the structural bytes s[from, to), which lie outside any string; false when the
  // nesting or the count of values goes past its limit.
  bool follow(std::string_view s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      char c = s[i];
      if (c == ',' || c == '[' || c == '{') {
        if (++values > kMaxArgValues) {
          too_many = true;
          return false;
        }
      }
      if (c == '[' || c == '{') {
        if (depth == 0) object = c == '{';
        if (depth == 1) key_begin = last_begin, key_end = last_end;
        if (++depth > kMaxArgDepth + (object ? 1 : 0)) {
          too_deep = true;
          return false;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return true;
  }
  void string_at(std::size_t begin, std::size_t end) {
    if (depth == 1) last_begin = begin, last_end = end;
  }
};

// The repair; with `lifted`, long plain string values go into it and the text gets a stand-in
// "\u0000N" (N their index) in their place. The caller lifts only from texts without any
// "\u0000", so no string of the page's own can look like a stand-in. With `nesting`, the repair
// stops (and sets too_deep) where the text nests past the limit.
std::string repair(std::string_view s, std::vector<std::string>* lifted, Nesting* nesting = nullptr) {
  std::string out;
  out.reserve(lifted ? 256 : s.size());
  bool in_string = false;
  std::size_t string_begin = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = plain_run(s, i, false);
    if (run > i) {
      if (nesting && !in_string && !nesting->follow(s, i, run)) return {};
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char c = s[i];
    if (in_string && c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        // A multi-byte character after the backslash is no escape: it is judged as UTF-8
        // like any other (the parser then refuses the escape).
        if (static_cast<unsigned char>(s[i + 1]) >= 0x80) {
          out.push_back(c);
          ++i;
          continue;
        }
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      int u = hex4(s, i + 2);
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hex4(s, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      out.push_back(c);  // the parser judges the rest of the escape
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      if (in_string) string_begin = i + 1;
      else if (nesting) nesting->string_at(string_begin, i);
      if (in_string && lifted) {
        // A long value of plain printable bytes up to its closing quote, and not a key.
        std::size_t close = plain_run(s, i + 1, true);
        if (close < s.size() && s[close] == '"' && close - i - 1 >= kLiftAt) {
          std::size_t after = close + 1;
          while (after < s.size() && (s[after] == ' ' || s[after] == '\t' || s[after] == '\n' || s[after] == '\r'))
            ++after;
          if (after == s.size() || s[after] != ':') {
            if (nesting) nesting->string_at(i + 1, close);
            out.append("\"").append(kLiftMark).append(std::to_string(lifted->size())).append("\"");
            lifted->emplace_back(s.substr(i + 1, close - i - 1));
            in_string = false;
            i = close + 1;
            continue;
          }
        }
      }
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
      // Skip the continuation bytes of the broken sequence.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Puts the lifted values back in place of their stand-ins; walks without recursion, since a
// page may nest deeply.
void put_back(nlohmann::json& value, std::vector<std::string>& lifted) {
  std::vector<nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto& text = v->get_ref<std::string&>();
      if (!text.empty() && text[0] == '\0') {
        std::size_t index = std::stoul(text.substr(1));
        text = std::move(lifted.at(index));
      }
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

std::string replace_lone_surrogates(std::string_view s) { return repair(s, nullptr); }

namespace {

constexpr std::string_view kNotJson = "the arguments are not valid JSON";

std::string too_deep_reason() { return "nested deeper than " + std::to_string(kMaxArgDepth) + " levels"; }
std::string too_many_reason() { return "more than " + std::to_string(kMaxArgValues) + " values"; }

// The value, or the nesting that stopped it (too_deep set); nullopt: not JSON.
std::optional<nlohmann::json> parse_bounded(std::string_view text, Nesting& nesting) {
  // JSON has no raw NUL byte anywhere, and nlohmann's parser reads one as the end of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> lifted;
  bool lift = text.size() >= kLiftAt && text.find(kLiftMark) == std::string_view::npos;
  std::string repaired = repair(text, lift ? &lifted : nullptr, &nesting);
  if (nesting.too_deep || nesting.too_many) return nlohmann::json();
  auto value = nlohmann::json::parse(repaired, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (!lifted.empty()) put_back(value, lifted);
  return value;
}

// The key whose value nests too deep, as the parser would read it.
std::string deep_key(std::string_view text, const Nesting& nesting) {
  std::string raw(text.substr(nesting.key_begin, nesting.key_end - nesting.key_begin));
  auto key = nlohmann::json::parse("\"" + replace_lone_surrogates(raw) + "\"", nullptr, false);
  return key.is_string() ? key.get<std::string>() : raw;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text) {
  Nesting nesting;
  auto value = parse_bounded(text, nesting);
  if (!value) return std::unexpected(std::string(kNotJson));
  if (nesting.too_deep) return std::unexpected("the arguments are " + too_deep_reason());
  if (nesting.too_many) return std::unexpected("the arguments hold " + too_many_reason());
  return std::move(*value);
}

std::expected<nlohmann::json, std::string> parse_page_args(std::string_view command, std::string_view text) {
  Nesting nesting;
  auto value = parse_bounded(text, nesting);
  if (!value) return std::unexpected(std::string(kNotJson));
  if (nesting.too_many)
    return std::unexpected("invalid args for command `" + std::string(command) + "`: " + too_many_reason());
  if (nesting.too_deep) {
    if (!nesting.object) return std::unexpected("invalid args for command `" + std::string(command) + "`: " + too_deep_reason());
    return std::unexpected("invalid args `" + deep_key(text, nesting) + "` for command `" + std::string(command) +
                           "`: " + too_deep_reason());
  }
  return std::move(*value);
}

std::expected<std::string, std::string> arg_text(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::unexpected(arg_error(call, key, "missing required key " + std::string(key)));
  if (!(*v)->is_string()) return std::unexpected(arg_error(call, key, "expected a string, found " + type_name(**v)));
  return (*v)->get<std::string>();
}

std::expected<std::string_view, std::string> arg_text_view(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::unexpected(arg_error(call, key, "missing required key " + std::string(key)));
  if (!(*v)->is_string()) return std::unexpected(arg_error(call, key, "expected a string, found " + type_name(**v)));
  return std::string_view((*v)->get_ref<const std::string&>());
}

std::expected<std::optional<std::string>, std::string> arg_opt_text(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(arg_error(call, key, "expected a string, found " + type_name(**v)));
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<std::optional<double>, std::string> arg_opt_f64(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<double>();
  if (!(*v)->is_number()) return std::unexpected(arg_error(call, key, "expected a number, found " + type_name(**v)));
  return std::optional<double>((*v)->get<double>());
}

std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint64_t>();
  if (!(*v)->is_number_unsigned())
    return std::unexpected(arg_error(call, key, "expected a whole number from 0 to 18446744073709551615, found " +
                                                    ((*v)->is_number_integer() ? std::string("a negative integer") : type_name(**v))));
  return std::optional<std::uint64_t>((*v)->get<std::uint64_t>());
}

}  // namespace weft
