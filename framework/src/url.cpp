// URL parsing and serialisation after the WHATWG URL Standard: the same state machine that the
// webview runs, so that the access check and the start address see the host the page engine sees.
#include "weft/url.h"

#include "utf8.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace weft {

namespace {

// The value lies above U+10FFFF, the last Unicode code point, so it can't match a real character.
// It also fails the letter, digit and hex tests below, which lets the parsers look past the end of
// their text without a separate case.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- code points -------------------------------------------------------------------------------

using detail::append_utf8;
using detail::decode_utf8;
using detail::encode_utf8;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }
// The caller must have checked the character with is_ascii_hex: anything else gives a meaningless
// number.
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// ---- percent-encoding --------------------------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Works on single UTF-8 bytes. Controls and non-ASCII bytes are settled first, so the switch sees
// only printable ASCII. "%" is in none of the sets, so an escape that is already present, such as
// "%20", passes through and is not escaped twice.
bool in_set(EncodeSet set, unsigned char b) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    // This set does not build on Query: it leaves "#" alone, since a fragment may hold one, and
    // adds the backquote.
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(EncodeSet::Query, b) || b == '\'';
    case EncodeSet::Path:
      return in_set(EncodeSet::Query, b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "^" takes in the backslash and "]" as well.
      return in_set(EncodeSet::Path, b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void append_encoded_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// Encodes by UTF-8 byte, not by code point: U+00E9 becomes the bytes C3 A9 and is written as
// "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    if (in_set(set, b))
      append_encoded_byte(out, b);
    else
      out.push_back(static_cast<char>(b));
  }
}

std::string percent_encode(std::u32string_view s, EncodeSet set) {
  std::string out;
  for (char32_t c : s) percent_encode(out, c, set);
  return out;
}

// Makes a single pass and copies a "%" without two hex digits unchanged, so "%2541" gives "%41"
// and "100%" stays as it is. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- schemes -----------------------------------------------------------------------------------

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr std::array<SpecialScheme, 6> kSpecial{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The comparison is exact, so the scheme must already be in lower case. The pointer refers to the
// constant table; null means the scheme is not special.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

// Gives -1 both for "file" and for schemes outside the table. A parsed port lies between 0 and
// 65535, so comparing it with -1 is never a match and the port is kept.
int default_port(std::string_view scheme) {
  const auto* s = find_special(scheme);
  return s ? s->default_port : -1;
}

// ---- hosts -------------------------------------------------------------------------------------

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is checked after percent-decoding, so a "%" that is left, as in "%2541" decoded to
// "%41", is refused and not decoded again.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

using Ipv6 = std::array<uint16_t, 8>;

// Takes the text between the brackets, without them. `piece` is the index of the next 16-bit group
// to fill, and `compress` is the index of the first group after "::", or -1 while none was seen.
// Groups are filled from the left, and those after "::" move to the right end at the close.
std::expected<Ipv6, UrlError> parse_ipv6(std::u32string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t at) { return at < in.size() ? in[at] : kEof; };

  if (c(p) == ':') {
    // A leading colon is valid only as the first half of "::".
    if (c(p + 1) != ':') return std::unexpected(UrlError::InvalidIpv6);
    p += 2;
    // "::" stands for at least one zero group, so the index moves past a group that stays zero.
    compress = ++piece;
  }
  while (c(p) != kEof) {
    // There is still input although all eight groups are filled.
    if (piece == 8) return std::unexpected(UrlError::InvalidIpv6);
    if (c(p) == ':') {
      // A second "::" would leave the number of zero groups in each gap undecided.
      if (compress != -1) return std::unexpected(UrlError::InvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits. In "12345" the "5" is then neither a separator nor the end, and the
    // address is refused below.
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 0x10 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::unexpected(UrlError::InvalidIpv6);
      // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
      // address, so the position goes back to read them again.
      p -= length;
      // The IPv4 tail fills two groups, so index 6 is the last at which it can start.
      if (piece > 6) return std::unexpected(UrlError::InvalidIpv6);
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          // Each number after the first needs a dot before it. A fifth number, or other text after
          // the fourth, fails here.
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::unexpected(UrlError::InvalidIpv6);
        }
        if (!is_ascii_digit(c(p))) return std::unexpected(UrlError::InvalidIpv6);
        while (is_ascii_digit(c(p))) {
          const int number = static_cast<int>(c(p) - '0');
          // -1 marks that no digit was read yet. That separates a plain "0", which is valid, from
          // a number with a leading zero such as "01", which is refused when its second digit
          // arrives.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::unexpected(UrlError::InvalidIpv6);
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::unexpected(UrlError::InvalidIpv6);
          ++p;
        }
        // Two decimal numbers share a group: "1.2" gives 1 * 0x100 + 2 = 0x0102. The index
        // therefore moves on only after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(UrlError::InvalidIpv6);
      break;
    } else if (c(p) == ':') {
      ++p;
      // One colon at the end, as in "1:", is an error. "1::" gets past this point because its
      // second colon is still to be read, and the top of the loop takes it as the compression.
      if (c(p) == kEof) return std::unexpected(UrlError::InvalidIpv6);
    } else if (c(p) != kEof) {
      return std::unexpected(UrlError::InvalidIpv6);
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups after "::" to the end by swapping them with zeros, from the last one
    // backwards. For "1::2" the groups are 1, 0, 2 with compress = 2 and piece = 3, so one swap
    // exchanges index 2 with index 7 and gives 1, 0, 0, 0, 0, 0, 0, 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(UrlError::InvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, longest = 1, found = -1, size = 0;
  for (int i = 0; i < 8; ++i) {
    if (address[i] != 0) {
      // Strictly greater keeps the first of two equally long runs. As `longest` starts at 1, a
      // lone zero group is written as "0".
      if (size > longest) {
        compress = found;
        longest = size;
      }
      found = -1;
      size = 0;
    } else {
      if (found == -1) found = i;
      ++size;
    }
  }
  // A run that reaches the last group has no non-zero group after it to close it, so it is
  // compared here.
  if (size > longest) compress = found;

  std::string out;
  bool ignore0 = false;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The group before has already written its colon, so one more makes "::"; only at index 0 are
    // both needed. For 1, 0, 0, 0, 0, 0, 0, 2 the output grows as "1:", "1::", "1::2".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(hex, sizeof hex, "%x", address[i]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out;
}

// An IPv4 number part: decimal, "0x" hexadecimal or "0" octal. Values are capped just above 2^32,
// which fails every later range check in the same way as the exact value would.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero, while an empty part was refused above.
  if (in.empty()) return 0;
  constexpr uint64_t kCap = (uint64_t{1} << 32) + 1;
  uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    // `value` is at most 2^32 + 1 before the step, so multiplying by 16 and adding a digit fits in
    // 64 bits, and digit strings of any length can't wrap round to a small number.
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// Returns at least one part, so callers may use back() without a check. "a." gives "a" and an
// empty part, and the empty string gives one empty part. The views point into the argument and
// must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes that the others leave.
// "192.168.257" is 192.168 followed by the 16-bit value 257, which is 192.168.1.1.
std::expected<uint32_t, UrlError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  // With n parts the last one covers 5 - n bytes: below 2^32 when it stands alone, below 2^16 as
  // the third part, below 256 as the fourth. The check that there are at most four parts has to
  // come first to keep the shift positive.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(UrlError::InvalidIpv4);
  uint64_t ipv4 = numbers.back();
  // The leading parts go to the top bytes in order: "0x7f.1" is 1 + (127 << 24), or 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Opened once, on first use. A failure is remembered as null for the rest of the process, and
// domain_to_ascii then refuses the names that need it.
const UIDNA* uts46() {
  // Shared and never freed: UIDNA objects are immutable and safe to use from several threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Looks for "xn--" in either case at the start of a label. Such a label is pure ASCII, yet its
// Punycode has to be decoded and validated, so it may not take the short way in domain_to_ascii.
bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

// Domain to ASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, nontransitional processing.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !has_ace_label(domain)) {
    // UTS #46 maps such a name to its lower case and finds nothing to fault in it.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
  } else {
    const UIDNA* idna = uts46();
    // The size limit keeps four times the length, used for the buffer below, within the int32_t
    // that ICU takes.
    if (!idna || domain.size() > INT32_MAX / 4) return std::unexpected(UrlError::InvalidDomain);
    // ICU reports these length and hyphen findings whatever the options are, so they are masked
    // out here to get the lenient rules named above. All other findings still make the name
    // invalid.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    result.resize(std::max<size_t>(64, domain.size() * 4));
    // If the buffer is too small, ICU returns the length it needs, and the second round runs with
    // exactly that size. An overflow in the second round counts as a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                 static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<size_t>(length));
        continue;
      }
      // Processing errors in the name arrive in info.errors while the status still reports
      // success, so both have to be checked.
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
        return std::unexpected(UrlError::InvalidDomain);
      result.resize(static_cast<size_t>(length));
      break;
    }
  }
  // A name can become empty although the input was not, for example when it consists only of
  // characters that the mapping removes, such as a soft hyphen.
  if (result.empty()) return std::unexpected(UrlError::InvalidDomain);
  // Checks the result and not the input, because decoding and mapping can bring delimiters in:
  // "a%2Fb" arrives here as "a/b" and must not become a host.
  if (std::any_of(result.begin(), result.end(),
                  [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); }))
    return std::unexpected(UrlError::InvalidDomain);
  return result;
}

// Hosts of non-special schemes are neither percent-decoded nor lower-cased, and an IPv4 address in
// them stays plain text. Empty input gives an empty host, which is valid here.
std::expected<std::string, UrlError> parse_opaque_host(std::u32string_view in) {
  if (std::any_of(in.begin(), in.end(), is_forbidden_host)) return std::unexpected(UrlError::InvalidHost);
  return percent_encode(in, EncodeSet::C0);
}

// The host parser; returns the serialised host.
std::expected<std::string, UrlError> parse_host(std::u32string_view in, bool opaque) {
  // Brackets mean IPv6 for special and other schemes alike, so this comes before the opaque
  // branch.
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::unexpected(UrlError::InvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    return '[' + serialize_ipv6(*address) + ']';
  }
  if (opaque) return parse_opaque_host(in);
  if (in.empty()) return std::unexpected(UrlError::InvalidHost);
  // Percent-decode, then read the bytes as UTF-8 with replacement.
  const std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(in))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Tested after the conversion to ASCII, so that numbers written with escapes or full-width
  // digits are also read as IPv4 and come out in the one dotted form.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---- the URL record and its parser ------------------------------------------------------------

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  // Segments without their slashes, already percent-encoded. An empty last segment stands for a
  // trailing slash. Used only while `opaque` is false; otherwise the path is the one string in
  // `opaque_path`.
  std::vector<std::string> path;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return find_special(scheme) != nullptr; }
};

// Splits the path of a finished Url back into segments so that a relative address can be resolved
// against it. A path that is neither opaque nor empty must start with "/", since the first
// character is dropped unseen.
Record to_record(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.opaque = url.opaque_path;
  if (url.opaque_path) {
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}.
    std::string_view rest(url.path);
    rest.remove_prefix(1);
    for (;;) {
      const size_t slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

// The reverse of to_record: one slash goes before each segment, so {"a", ""} becomes "/a/" and an
// empty list becomes the empty path.
Url to_url(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque;
  if (r.opaque) {
    u.path = std::move(r.opaque_path);
  } else {
    for (const auto& segment : r.path) {
      u.path += '/';
      u.path += segment;
    }
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The stored form with a colon. Input may also use "|", which the path state turns into ":" when
// the segment is stored.
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter pair must be the whole text or be followed by a delimiter: "C|/x" qualifies and "C|x"
// does not.
bool starts_with_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is folded, so `b` must be given in lower case.
bool iequals(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  return true;
}
bool is_single_dot(std::u32string_view s) { return s == U"." || iequals(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return s == U".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Removes the last segment for ".." and for relative addresses. A drive letter that is the only
// segment of a file path stays, so ".." can't climb above "/C:". An empty path is left empty.
void shorten(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// One run of the basic URL parser. `path_only` is the path start state override that the pattern
// compiler uses: "?" and "#" are then path text.
struct Parser {
  std::u32string in;
  const Record* base = nullptr;
  Record url;
  bool path_only = false;

  // Reads one character per round and returns an error, or nothing once `url` is complete. A state
  // that wants its successor to see the same character steps `p` back, which the increment of the
  // loop cancels. `buffer` collects the current part and has to be empty when a new part begins,
  // except where a state hands it on on purpose.
  std::optional<UrlError> run(State state) {
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    // Signed, because a step back from the first character makes it -1 for a moment.
    std::ptrdiff_t p = 0;
    auto remaining_starts = [&](char32_t a) { return p + 1 < n && in[p + 1] == a; };

    for (;; ++p) {
      const char32_t c = (p >= 0 && p < n) ? in[p] : kEof;
      // Taken before the state runs. States that set the scheme in the same round must call
      // url.special() again to see the new value.
      const bool special = url.special();
      switch (state) {
        case State::SchemeStart:
          if (is_ascii_alpha(c)) {
            buffer.push_back(ascii_lower(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;

        case State::Scheme:
          if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(ascii_lower(c));
          } else if (c == ':') {
            url.scheme = encode_utf8(buffer);
            buffer.clear();
            if (url.scheme == "file") {
              state = State::File;
            } else if (url.special() && base && base->scheme == url.scheme) {
              state = State::SpecialRelativeOrAuthority;
            } else if (url.special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts('/')) {
              state = State::PathOrAuthority;
              ++p;
            } else {
              url.opaque = true;
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // What looked like a scheme was none, so the text is read again from the start. The
            // increment makes this 0.
            p = -1;
          }
          break;

        case State::NoScheme:
          if (!base) return UrlError::MissingScheme;
          // An opaque base has no segments to resolve against, so only a bare fragment can be
          // applied to it. Empty input fails here too.
          if (base->opaque && c != '#') return UrlError::RelativeWithoutBase;
          if (base->opaque) {
            url.scheme = base->scheme;
            url.opaque = true;
            url.opaque_path = base->opaque_path;
            url.query = base->query;
            url.fragment = "";
            state = State::Fragment;
          } else if (base->scheme != "file") {
            state = State::Relative;
            --p;
          } else {
            state = State::File;
            --p;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && remaining_starts('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::Relative:
          url.scheme = base->scheme;
          // Asks url.special() because `special` was computed before the scheme was copied from
          // the base in this round.
          if (c == '/' || (url.special() && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
              url.query = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment = "";
              state = State::Fragment;
            } else if (c != kEof) {
              // A new path drops the query of the base and replaces its last segment: "c" against
              // "/a/b?q" gives "/a/c". When the input ends here, path and query of the base are
              // both kept.
              url.query.reset();
              shorten(url);
              state = State::Path;
              --p;
            }
          }
          break;

        case State::RelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            state = State::Path;
            --p;
          }
          break;

        case State::SpecialAuthoritySlashes:
          if (c == '/' && remaining_starts('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // An earlier "@" turns out to belong to the credentials, so it is put back in encoded
            // form. "a@b@h" gives the username "a%40b" and the host "h".
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            for (char32_t cp : buffer) {
              // Only the first colon separates name and password. Later ones are part of the
              // password: "a:b:c@h" gives "a" and "b%3Ac".
              if (cp == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return UrlError::InvalidHost;
            // No further "@" came, so the buffered text is host and port and is read again in the
            // host state. In "user@host/" the slash is at 9 and the buffer holds 4 characters: 9 -
            // 5 = 4, and the increment leads to the "h" at 5.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer.push_back(c);
          }
          break;

        case State::Host:
          // Colons inside brackets belong to an IPv6 address and do not start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return UrlError::InvalidHost;
            auto host = parse_host(buffer, !special);
            if (!host) return host.error();
            url.host = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return UrlError::InvalidHost;
            auto host = parse_host(buffer, !special);
            if (!host) return host.error();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;

        case State::Port:
          if (is_ascii_digit(c)) {
            buffer.push_back(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + (d - '0');
                // Checked after each digit, so a long number can't overflow before it is refused.
                if (port > 65535) return UrlError::InvalidPort;
              }
              if (static_cast<int>(port) == default_port(url.scheme))
                url.port.reset();
              else
                url.port = static_cast<uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return UrlError::InvalidPort;
          }
          break;

        case State::File:
          url.scheme = "file";
          url.host = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base && base->scheme == "file") {
            url.host = base->host;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
              url.query = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url.query.reset();
              if (!starts_with_drive_letter(std::u32string_view(in).substr(p)))
                shorten(url);
              else
                url.path.clear();
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base && base->scheme == "file") {
              url.host = base->host;
              if (!starts_with_drive_letter(std::u32string_view(in).substr(std::max<std::ptrdiff_t>(p, 0))) &&
                  !base->path.empty() && is_normalized_drive_letter(base->path[0]))
                url.path.push_back(base->path[0]);
            }
            state = State::Path;
            --p;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              state = State::Path;  // the buffer becomes the first path segment
            } else if (buffer.empty()) {
              url.host = "";
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, !special);
              if (!host) return host.error();
              // For files, "localhost" means the same as no host, so both are stored as the empty
              // one.
              if (*host == "localhost") host->clear();
              url.host = std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::PathStart:
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!path_only && c == '?') {
            url.query = "";
            state = State::Query;
          } else if (!path_only && c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;

        case State::Path: {
          const bool slash = c == '/' || (special && c == '\\');
          if (c == kEof || slash || (!path_only && (c == '?' || c == '#'))) {
            // Dot segments are resolved while parsing, escaped ones such as "%2e%2E" included, so
            // they do not reach the stored path.
            if (is_double_dot(buffer)) {
              shorten(url);
              // A dot segment at the end still means a directory: "/a/b/.." becomes "/a/" and not
              // "/a". With a slash after it, the next segment supplies that part.
              if (!slash) url.path.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url.path.emplace_back();
            } else {
              // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the
              // form that shorten looks for.
              if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url.path.push_back(encode_utf8(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url.query = "";
              state = State::Query;
            }
            if (c == '#') {
              url.fragment = "";
              state = State::Fragment;
            }
          } else {
            // The buffer holds the segment already encoded; it is all ASCII.
            std::string encoded;
            percent_encode(encoded, c, EncodeSet::Path);
            for (char e : encoded) buffer.push_back(static_cast<unsigned char>(e));
          }
          break;
        }

        case State::OpaquePath:
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c == ' ') {
            // A space before the query or fragment would be lost to trimming on a reparse.
            url.opaque_path += (remaining_starts('?') || remaining_starts('#')) ? "%20" : " ";
          } else if (c != kEof) {
            percent_encode(url.opaque_path, c, EncodeSet::C0);
          }
          break;

        case State::Query:
          if (c == '#' || c == kEof) {
            *url.query += percent_encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#') {
              url.fragment = "";
              state = State::Fragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::Fragment:
          if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
          break;
      }
      // The end of input is itself handled as a character, so the loop stops only after a state
      // has taken it. A state that stepped back gets another round, and so the last buffer is
      // flushed.
      if (p >= n) break;
    }
    return std::nullopt;
  }
};

bool is_c0_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

}  // namespace

std::string to_text(UrlError error) {
  switch (error) {
    case UrlError::Empty: return "empty address";
    case UrlError::MissingScheme: return "address without a scheme";
    case UrlError::InvalidScheme: return "invalid scheme";
    case UrlError::InvalidHost: return "invalid host";
    case UrlError::InvalidPort: return "invalid port";
    case UrlError::InvalidIpv4: return "invalid IPv4 address";
    case UrlError::InvalidIpv6: return "invalid IPv6 address";
    case UrlError::InvalidDomain: return "invalid domain name";
    case UrlError::RelativeWithoutBase: return "relative address without a usable base";
  }
  return "invalid address";
}

bool Url::special() const { return find_special(scheme) != nullptr; }

// Relies on the parts being stored in encoded form and writes them as they are. An empty query or
// fragment that is present still gets its "?" or "#".
std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Keeps "/.//x" from reading back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Text made of scheme, host and non-default port, or "null" where there is no such origin: for
// "file", for non-special schemes and for a missing host. "null" is not an identity, so two URLs
// that return it must not be taken to share an origin.
std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    // The path of a blob address holds the address of its creator. Only http and https are
    // accepted inside it, so the recursion ends after one step.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ':' + std::to_string(*port);
  return out;
}

// Trims, strips and then runs the state machine from the start. `base` may be null and is only
// read. Empty input is an error without a base; with a non-opaque base it yields that base without
// its fragment.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  std::u32string in = decode_utf8(input);
  const auto first = std::find_if_not(in.begin(), in.end(), is_c0_or_space);
  const auto last = std::find_if_not(in.rbegin(), in.rend(), is_c0_or_space).base();
  in = first < last ? std::u32string(first, last) : std::u32string();
  // These characters are removed everywhere, not only at the ends, so a line break inside
  // "ht\ntp:" does not hide the scheme from the parser.
  std::erase_if(in, is_tab_or_newline);
  if (in.empty() && !base) return std::unexpected(UrlError::Empty);

  std::optional<Record> base_record;
  if (base) base_record = to_record(*base);
  // The parser keeps a pointer to `base_record`, which is declared before it and therefore
  // outlives it.
  Parser parser{std::move(in), base_record ? &*base_record : nullptr, {}, false};
  if (auto error = parser.run(State::SchemeStart)) return std::unexpected(*error);
  return to_url(std::move(parser.url));
}

// Brings a single part into the form parse_url would store, so that the two can be compared as
// text. Unlike parse_url it neither trims the text nor removes tabs and line breaks.
std::expected<std::string, UrlError> canonical_part(UrlPart part, std::string_view text,
                                                    std::string_view scheme) {
  const std::u32string in = decode_utf8(text);
  switch (part) {
    case UrlPart::Scheme: {
      if (in.empty()) return std::string();
      if (!is_ascii_alpha(in[0])) return std::unexpected(UrlError::InvalidScheme);
      std::string out;
      for (char32_t c : in) {
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::unexpected(UrlError::InvalidScheme);
        out.push_back(static_cast<char>(ascii_lower(c)));
      }
      return out;
    }
    case UrlPart::Username:
    case UrlPart::Password:
      return percent_encode(in, EncodeSet::Userinfo);
    case UrlPart::Host: {
      if (in.empty()) return std::string();
      // An empty or unknown scheme counts as not special, so the host is treated as opaque and
      // keeps its case.
      const bool special = find_special(scheme) != nullptr;
      if (in.front() != '[') {
        // Text that would end the host or start a port is not host text.
        for (char32_t c : in)
          if (c == ':' || c == '/' || c == '?' || c == '#' || (special && c == '\\'))
            return std::unexpected(UrlError::InvalidHost);
      }
      return parse_host(in, !special);
    }
    case UrlPart::Port: {
      if (in.empty()) return std::string();
      uint32_t port = 0;
      for (char32_t c : in) {
        if (!is_ascii_digit(c)) return std::unexpected(UrlError::InvalidPort);
        // Leading zeros vanish: "0080" is 80, and for "http" that gives the empty string, just as
        // parse_url leaves a default port unset.
        port = port * 10 + (c - '0');
        if (port > 65535) return std::unexpected(UrlError::InvalidPort);
      }
      if (static_cast<int>(port) == default_port(scheme)) return std::string();
      return std::to_string(port);
    }
    case UrlPart::Path: {
      if (in.empty()) return std::string();
      // A path that does not start with "/" is given a throw-away first segment.
      const bool leading_slash = in.front() == '/';
      // The added "-" joins the first segment, so a leading ".." is read as "-.." and is kept as
      // text. Without a slash in front, "foo" runs as "/-foo" and the two added characters are cut
      // off again below. No scheme is set, so a backslash does not separate segments.
      Parser parser{leading_slash ? in : U"/-" + in, nullptr, {}, true};
      if (auto error = parser.run(State::PathStart)) return std::unexpected(*error);
      std::string out = to_url(std::move(parser.url)).path;
      if (!leading_slash) out.erase(0, std::min<size_t>(2, out.size()));
      return out;
    }
    case UrlPart::OpaquePath:
      return percent_encode(in, EncodeSet::C0);
    case UrlPart::Query:
      // The scheme matters because special schemes also encode the apostrophe in a query.
      return percent_encode(in, find_special(scheme) ? EncodeSet::SpecialQuery : EncodeSet::Query);
    case UrlPart::Fragment:
      return percent_encode(in, EncodeSet::Fragment);
  }
  // Reached only for a value outside the enumeration.
  return std::unexpected(UrlError::InvalidScheme);
}

}  // namespace weft
