#include "shared_signin/record.h"

#include <chrono>
#include <limits>

#include "shared_signin/text.h"

namespace shared_signin {

bool has_non_token68_byte(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    if (!ok) return true;
  }
  return false;
}

namespace {

bool valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_token(std::string_view token) {
  return token.size() >= 16 && token.size() <= 4096 && !has_non_token68_byte(token);
}

// A strict JSON reader for the record's two forms. Every function leaves `pos` after what it
// read and answers false on the first fault.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  void skip_ws() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  }
  bool eat(char c) {
    skip_ws();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_ws();
    return pos < s.size() && s[pos] == c;
  }
  bool literal(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& out) {
    if (pos + 4 > s.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(s[pos + i]);
      if (h < 0) return false;
      out = out * 16 + unsigned(h);
    }
    pos += 4;
    return true;
  }
  static void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }

  // A JSON string; the input was checked to be UTF-8 as a whole. A lone surrogate escape
  // makes a record field unreadable; in a key or a skipped value it reads as U+FFFD, so that
  // an unknown member is ignored whatever it holds.
  bool string(std::string* out, bool lone_surrogate_ok = false) {
    skip_ws();
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    std::string text;
    while (true) {
      if (pos >= s.size()) return false;
      unsigned char c = static_cast<unsigned char>(s[pos++]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        text.push_back(char(c));
        continue;
      }
      if (pos >= s.size()) return false;
      char e = s[pos++];
      switch (e) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          unsigned u;
          if (!hex4(u)) return false;
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF) {
            cp = 0xFFFD;
            std::size_t at = pos;
            unsigned low;
            if (literal("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else if (lone_surrogate_ok) {
              pos = at;  // the next escape is read on its own
            } else {
              return false;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            if (!lone_surrogate_ok) return false;
            cp = 0xFFFD;
          }
          put_utf8(text, cp);
          break;
        }
        default:
          return false;
      }
    }
    if (out) *out = std::move(text);
    return true;
  }

  // A JSON number. `integer` tells whether it had neither fraction nor exponent; then
  // `value` holds it when it fits in 64 signed bits, else `fits` is false.
  bool number(bool& integer, bool& fits, std::int64_t& value) {
    skip_ws();
    std::size_t start = pos;
    bool negative = pos < s.size() && s[pos] == '-';
    if (negative) ++pos;
    if (pos >= s.size()) return false;
    if (s[pos] == '0') {
      ++pos;
    } else if (s[pos] >= '1' && s[pos] <= '9') {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    } else {
      return false;
    }
    std::size_t int_end = pos;
    integer = true;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::size_t d = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == d) return false;
      integer = false;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      std::size_t d = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == d) return false;
      integer = false;
    }
    fits = false;
    if (!integer) return true;
    // Accumulate towards the negative side, which holds the larger magnitude.
    std::int64_t acc = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      int d = s[i] - '0';
      if (acc < min / 10 || (acc == min / 10 && d > -(min % 10))) return true;
      acc = acc * 10 - d;
    }
    if (!negative) {
      if (acc == min) return true;
      acc = -acc;
    }
    fits = true;
    value = acc;
    return true;
  }

  // Any JSON value, checked and dropped. No recursion: the open brackets are kept in
  // `open`, one byte each, so any depth costs at most the text's own length.
  bool skip_value() {
    std::string open;
    while (true) {
      skip_ws();
      if (pos >= s.size()) return false;
      char c = s[pos];
      if (c == '{' || c == '[') {
        ++pos;
        open.push_back(c);
        if (eat(c == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          if (c == '{' && (!string(nullptr, true) || !eat(':'))) return false;
          continue;  // the first member's value
        }
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: close what it ends, then go on after a comma or stop.
      while (true) {
        if (open.empty()) return true;
        if (eat(',')) {
          if (open.back() == '{' && (!string(nullptr, true) || !eat(':'))) return false;
          break;
        }
        if (!eat(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool scalar() {
    char c = s[pos];
    if (c == '"') return string(nullptr, true);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    bool integer, fits;
    std::int64_t v;
    return number(integer, fits, v);
  }

  bool integer_value(std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    bool integer, fits;
    std::int64_t v = 0;
    if (!number(integer, fits, v) || !integer || !fits || v < lo || v > hi) return false;
    out = v;
    return true;
  }
};

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

std::optional<SharedRecord> read_object(Reader& r) {
  SharedRecord rec;
  bool have_v = false, have_user = false, have_token = false, have_at = false;
  if (!r.eat('{')) return std::nullopt;
  if (!r.eat('}')) {
    do {
      std::string key;
      if (!r.string(&key, true) || !r.eat(':')) return std::nullopt;
      std::int64_t n;
      if (key == "v") {
        if (have_v || !r.integer_value(0, 255, n)) return std::nullopt;
        rec.v = static_cast<std::uint8_t>(n);
        have_v = true;
      } else if (key == "user_id") {
        if (have_user || !r.string(&rec.user_id)) return std::nullopt;
        have_user = true;
      } else if (key == "refresh_token") {
        if (have_token || !r.string(&rec.refresh_token)) return std::nullopt;
        have_token = true;
      } else if (key == "updated_at") {
        if (have_at || !r.integer_value(i64_min, i64_max, rec.updated_at)) return std::nullopt;
        have_at = true;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    } while (r.eat(','));
    if (!r.eat('}')) return std::nullopt;
  }
  if (!have_v || !have_user || !have_token) return std::nullopt;
  return rec;
}

std::optional<SharedRecord> read_array(Reader& r) {
  SharedRecord rec;
  std::int64_t n;
  if (!r.eat('[') || !r.integer_value(0, 255, n)) return std::nullopt;
  rec.v = static_cast<std::uint8_t>(n);
  if (!r.eat(',') || !r.string(&rec.user_id) || !r.eat(',') || !r.string(&rec.refresh_token)) return std::nullopt;
  if (r.eat(',') && !r.integer_value(i64_min, i64_max, rec.updated_at)) return std::nullopt;
  if (!r.eat(']')) return std::nullopt;
  return rec;
}

}  // namespace

bool shared_record_valid(const SharedRecord& record) {
  return record.v == 1 && valid_user_id(record.user_id) && valid_token(record.refresh_token);
}

std::optional<SharedRecord> shared_record_new(std::string_view user_id, std::string_view refresh_token) {
  if (!valid_user_id(user_id) || !valid_token(refresh_token)) return std::nullopt;
  return SharedRecord{1, std::string(user_id), std::string(refresh_token), now_unix_ms()};
}

std::string shared_record_to_json(const SharedRecord& record) {
  // The checked byte sets need no escaping.
  std::string out = "{\"v\":" + std::to_string(record.v) + ",\"user_id\":\"" + record.user_id +
                    "\",\"refresh_token\":\"" + record.refresh_token +
                    "\",\"updated_at\":" + std::to_string(record.updated_at) + "}";
  return out;
}

std::optional<SharedRecord> parse_shared_record_json(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  Reader r{text};
  std::optional<SharedRecord> rec;
  if (r.peek('{')) {
    rec = read_object(r);
  } else if (r.peek('[')) {
    rec = read_array(r);
  }
  if (!rec) return std::nullopt;
  r.skip_ws();
  if (r.pos != text.size()) return std::nullopt;
  return rec;
}

std::expected<std::optional<SharedRecord>, std::string> read_shared_record(const VaultTarget& vault) {
  auto secret = vault_read(vault);
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::optional<SharedRecord>{};
  auto rec = parse_shared_record_json(**secret);
  if (!rec || !shared_record_valid(*rec)) return std::optional<SharedRecord>{};
  return rec;
}

}  // namespace shared_signin
