// Window-label wildcards (fnmatch) and the URL patterns that name the pages a grant admits.
//
// URL patterns follow the URL Pattern standard's tokenizer and constructor-string parser; of the
// component syntax they take fixed text, escapes, "{...}" groups and the full wildcard "*", and
// refuse named groups, regular-expression groups and modifiers, which no grant uses.
#include "weft/pattern.h"

#include "utf8.h"

#include <fnmatch.h>
#include <unicode/uchar.h>

#include <array>
#include <vector>

namespace weft {

// ---- shell-style wildcards ---------------------------------------------------------------------

std::expected<Glob, std::string> compile_glob(std::string_view source) {
  // fnmatch reads C strings: a NUL would cut the pattern short.
  if (source.find('\0') != std::string_view::npos)
    return std::unexpected("wildcard pattern contains a NUL character");
  return Glob{std::string(source)};
}

bool glob_matches(const Glob& glob, std::string_view text) {
  // A text with a NUL cannot be handed to fnmatch whole; no label has one.
  if (text.find('\0') != std::string_view::npos) return false;
  return fnmatch(glob.source.c_str(), std::string(text).c_str(), 0) == 0;
}

// ---- URL patterns ------------------------------------------------------------------------------

namespace {

using detail::decode_utf8;
using detail::encode_utf8;

enum class Tok { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

struct Token {
  Tok type;
  size_t index;  // where the token starts in the input
  std::u32string value;
};

bool is_name_code_point(char32_t c, bool first) {
  if (c == '$') return true;
  if (first) return c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// The standard's tokenizer. Lenient: a fault becomes an invalid-char token; strict: an error.
std::expected<std::vector<Token>, std::string> tokenize(const std::u32string& in, bool strict) {
  std::vector<Token> tokens;
  size_t index = 0;
  const size_t n = in.size();
  // Returns false when the fault ends tokenizing.
  auto fault = [&](size_t next, size_t at) {
    if (strict) return false;
    tokens.push_back({Tok::InvalidChar, at, in.substr(at, next - at)});
    index = next;
    return true;
  };
  while (index < n) {
    const char32_t c = in[index];
    const size_t next = index + 1;
    auto simple = [&](Tok type) {
      tokens.push_back({type, index, in.substr(index, 1)});
      index = next;
    };
    if (c == '*') {
      simple(Tok::Asterisk);
    } else if (c == '+' || c == '?') {
      simple(Tok::OtherModifier);
    } else if (c == '\\') {
      if (index == n - 1) {
        if (!fault(next, index)) return std::unexpected("it ends in a lone backslash");
        continue;
      }
      tokens.push_back({Tok::EscapedChar, index, in.substr(next, 1)});
      index = next + 1;
    } else if (c == '{') {
      simple(Tok::Open);
    } else if (c == '}') {
      simple(Tok::Close);
    } else if (c == ':') {
      size_t end = next;
      while (end < n && is_name_code_point(in[end], end == next)) ++end;
      if (end == next) {
        if (!fault(next, index)) return std::unexpected("a \":\" is not followed by a group name");
        continue;
      }
      tokens.push_back({Tok::Name, index, in.substr(next, end - next)});
      index = end;
    } else if (c == '(') {
      size_t depth = 1, pos = next;
      bool bad = false;
      while (pos < n) {
        const char32_t r = in[pos];
        if (r > 0x7F || (pos == next && r == '?')) {
          bad = true;
          break;
        }
        if (r == '\\') {
          if (pos == n - 1 || in[pos + 1] > 0x7F) {
            bad = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (r == '(') {
          ++depth;
          if (pos == n - 1 || in[pos + 1] != '?') {
            bad = true;
            break;
          }
        }
        ++pos;
      }
      if (bad || depth != 0 || pos - next - 1 == 0) {
        if (!fault(next, index)) return std::unexpected("a regular-expression group is malformed");
        continue;
      }
      tokens.push_back({Tok::Regexp, index, in.substr(next, pos - next - 1)});
      index = pos;
    } else {
      simple(Tok::Char);
    }
  }
  tokens.push_back({Tok::End, n, {}});
  return tokens;
}

enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kComponents };

// A compiled component: literal text with full wildcards between.
struct Matcher {
  std::vector<std::string> literals;  // literals.size() == wildcards + 1

  bool matches(std::string_view text) const {
    if (literals.size() == 1) return text == literals[0];
    const std::string& head = literals.front();
    const std::string& tail = literals.back();
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
      return false;
    // Leftmost placement of each middle literal is enough when every gap is a full wildcard.
    std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    for (size_t i = 1; i + 1 < literals.size(); ++i) {
      const size_t at = middle.find(literals[i]);
      if (at == std::string_view::npos) return false;
      middle.remove_prefix(at + literals[i].size());
    }
    return true;
  }
};


struct ComponentRules {
  UrlPart part;
  char32_t prefix;  // the part prefix code point: "/" for paths, none elsewhere
};

// Parses one component's pattern text into a matcher; fixed text is canonicalised through `part`.
std::expected<Matcher, std::string> compile_component(const std::u32string& source, ComponentRules rules,
                                                      std::string_view scheme) {
  auto tokens = tokenize(source, true);
  if (!tokens) return std::unexpected(tokens.error());

  Matcher matcher;
  matcher.literals.emplace_back();
  std::u32string pending;
  std::optional<std::string> failure;
  auto canonical = [&](const std::u32string& text) -> std::string {
    if (text.empty()) return {};
    auto c = canonical_part(rules.part, encode_utf8(text), scheme);
    if (!c) {
      if (!failure) failure = "\"" + encode_utf8(text) + "\" is not valid here (" + to_text(c.error()) + ")";
      return {};
    }
    return *c;
  };
  auto flush = [&] {
    matcher.literals.back() += canonical(pending);
    pending.clear();
  };

  size_t i = 0;
  auto take = [&](Tok type) -> const Token* {
    if ((*tokens)[i].type != type) return nullptr;
    return &(*tokens)[i++];
  };
  auto take_text = [&] {
    std::u32string text;
    for (;;) {
      const Token* t = take(Tok::Char);
      if (!t) t = take(Tok::EscapedChar);
      if (!t) return text;
      text += t->value;
    }
  };
  // A part with a name, a regular expression or a wildcard, and maybe a modifier.
  auto add_part = [&](const std::u32string& prefix, const Token* name, const Token* group,
                      const std::u32string& suffix, const Token* modifier) -> std::optional<std::string> {
    if (!name && !group && !modifier) {
      pending += prefix;
      return std::nullopt;
    }
    if (name) return "named groups (\":name\") are not supported";
    if (group && group->type == Tok::Regexp) return "regular-expression groups are not supported";
    if (modifier) return "the modifiers \"?\", \"+\" and \"*\" are not supported";
    flush();
    matcher.literals.back() += canonical(prefix);
    matcher.literals.push_back(canonical(suffix));
    return std::nullopt;
  };

  while (i < tokens->size()) {
    const Token* ch = take(Tok::Char);
    const Token* name = take(Tok::Name);
    const Token* group = take(Tok::Regexp);
    if (!name && !group) group = take(Tok::Asterisk);
    if (name || group) {
      std::u32string prefix = ch ? ch->value : std::u32string();
      if (!prefix.empty() && prefix[0] != rules.prefix) {
        pending += prefix;
        prefix.clear();
      }
      const Token* modifier = take(Tok::OtherModifier);
      if (!modifier) modifier = take(Tok::Asterisk);
      if (auto e = add_part(prefix, name, group, {}, modifier)) return std::unexpected(*e);
      continue;
    }
    const Token* fixed = ch ? ch : take(Tok::EscapedChar);
    if (fixed) {
      pending += fixed->value;
      continue;
    }
    if (take(Tok::Open)) {
      const std::u32string prefix = take_text();
      name = take(Tok::Name);
      group = take(Tok::Regexp);
      if (!name && !group) group = take(Tok::Asterisk);
      const std::u32string suffix = take_text();
      if (!take(Tok::Close)) return std::unexpected("a \"{\" group is not closed where expected");
      const Token* modifier = take(Tok::OtherModifier);
      if (!modifier) modifier = take(Tok::Asterisk);
      if (auto e = add_part(prefix, name, group, suffix, modifier)) return std::unexpected(*e);
      continue;
    }
    flush();
    if (!take(Tok::End)) {
      const Token& t = (*tokens)[i];
      return std::unexpected("unexpected \"" + encode_utf8(t.value) + "\" at offset " + std::to_string(t.index));
    }
  }
  if (failure) return std::unexpected(*failure);
  return matcher;
}

constexpr std::array<std::string_view, 6> kSpecialSchemes{"ftp", "file", "http", "https", "ws", "wss"};

// The constructor-string parser: splits "https://host:port/path?query#hash" into component texts.
struct ConstructorParser {
  enum State { Init, SProtocol, Authority, SUsername, SPassword, SHostname, SPort, SPathname, SSearch, SHash, Done };

  const std::u32string& in;
  std::vector<Token> tokens;
  std::array<std::optional<std::u32string>, kComponents> result;
  size_t component_start = 0, index = 0, increment = 1;
  int group_depth = 0, ipv6_depth = 0;
  bool protocol_special = false;
  State state = Init;

  static int component_of(State s) {
    switch (s) {
      case SProtocol: return Protocol;
      case SUsername: return Username;
      case SPassword: return Password;
      case SHostname: return Hostname;
      case SPort: return Port;
      case SPathname: return Pathname;
      case SSearch: return Search;
      case SHash: return Hash;
      default: return -1;
    }
  }

  const Token& safe(size_t at) const { return at < tokens.size() ? tokens[at] : tokens.back(); }

  bool is_plain(size_t at, char32_t value) const {
    const Token& t = safe(at);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == Tok::Char || t.type == Tok::EscapedChar || t.type == Tok::InvalidChar;
  }
  bool is_search_prefix() const {
    if (is_plain(index, '?')) return true;
    if (safe(index).value != U"?") return false;
    if (index == 0) return true;
    const Tok prev = safe(index - 1).type;
    return !(prev == Tok::Name || prev == Tok::Regexp || prev == Tok::Close || prev == Tok::Asterisk);
  }
  bool is_hash_prefix() const { return is_plain(index, '#'); }
  bool is_pathname_start() const { return is_plain(index, '/'); }

  std::u32string component_text() const {
    const size_t from = safe(component_start).index;
    const size_t to = tokens[index].index;
    return in.substr(from, to - from);
  }

  void rewind() {
    index = component_start;
    increment = 0;
  }
  void rewind_to(State s) {
    rewind();
    state = s;
  }

  void change_state(State next, size_t skip) {
    if (state != Init && state != Authority && state != Done) result[component_of(state)] = component_text();
    if (state != Init && next != Done) {
      const bool before_host = state == SProtocol || state == Authority || state == SUsername || state == SPassword;
      if (before_host && (next == SPort || next == SPathname || next == SSearch || next == SHash) &&
          !result[Hostname])
        result[Hostname] = U"";
      if ((before_host || state == SHostname || state == SPort) && (next == SSearch || next == SHash) &&
          !result[Pathname])
        result[Pathname] = protocol_special ? U"/" : U"";
      if ((before_host || state == SHostname || state == SPort || state == SPathname) && next == SHash &&
          !result[Search])
        result[Search] = U"";
    }
    state = next;
    index += skip;
    component_start = index;
    increment = 0;
  }

  std::optional<std::string> run() {
    while (index < tokens.size()) {
      increment = 1;
      if (tokens[index].type == Tok::End) {
        if (state == Init) {
          rewind();
          if (is_hash_prefix())
            change_state(SHash, 1);
          else if (is_search_prefix())
            change_state(SSearch, 1);
          else
            change_state(SPathname, 0);
          index += increment;
          continue;
        }
        if (state == Authority) {
          rewind_to(SHostname);
          index += increment;
          continue;
        }
        change_state(Done, 0);
        break;
      }
      if (group_depth > 0) {
        if (tokens[index].type == Tok::Close) --group_depth;
        index += increment;
        continue;
      }
      if (tokens[index].type == Tok::Open) {
        ++group_depth;
        index += increment;
        continue;
      }
      switch (state) {
        case Init:
          if (is_plain(index, ':')) rewind_to(SProtocol);
          break;
        case SProtocol:
          if (is_plain(index, ':')) {
            auto protocol = compile_component(component_text(), {UrlPart::Scheme, 0}, {});
            if (!protocol) return protocol.error();
            for (auto scheme : kSpecialSchemes)
              if (protocol->matches(scheme)) protocol_special = true;
            State next = SPathname;
            size_t skip = 1;
            if (is_plain(index + 1, '/') && is_plain(index + 2, '/')) {
              next = Authority;
              skip = 3;
            } else if (protocol_special) {
              next = Authority;
            }
            change_state(next, skip);
          }
          break;
        case Authority:
          if (is_plain(index, '@'))
            rewind_to(SUsername);
          else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
            rewind_to(SHostname);
          break;
        case SUsername:
          if (is_plain(index, ':'))
            change_state(SPassword, 1);
          else if (is_plain(index, '@'))
            change_state(SHostname, 1);
          break;
        case SPassword:
          if (is_plain(index, '@')) change_state(SHostname, 1);
          break;
        case SHostname:
          if (is_plain(index, '['))
            ++ipv6_depth;
          else if (is_plain(index, ']'))
            --ipv6_depth;
          else if (is_plain(index, ':') && ipv6_depth == 0)
            change_state(SPort, 1);
          else if (is_pathname_start())
            change_state(SPathname, 0);
          else if (is_search_prefix())
            change_state(SSearch, 1);
          else if (is_hash_prefix())
            change_state(SHash, 1);
          break;
        case SPort:
          if (is_pathname_start())
            change_state(SPathname, 0);
          else if (is_search_prefix())
            change_state(SSearch, 1);
          else if (is_hash_prefix())
            change_state(SHash, 1);
          break;
        case SPathname:
          if (is_search_prefix())
            change_state(SSearch, 1);
          else if (is_hash_prefix())
            change_state(SHash, 1);
          break;
        case SSearch:
          if (is_hash_prefix()) change_state(SHash, 1);
          break;
        case SHash:
        case Done:
          break;
      }
      index += increment;
    }
    // A host without a port admits only the scheme's default port.
    if (result[Hostname] && !result[Port]) result[Port] = U"";
    return std::nullopt;
  }
};

bool is_scheme_text(std::u32string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char32_t c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

struct UrlPattern::Compiled {
  std::array<Matcher, kComponents> components;
};

std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view source) {
  auto fail = [&](const std::string& why) {
    return std::unexpected("URL pattern \"" + std::string(source) + "\": " + why);
  };
  const std::u32string in = decode_utf8(source);
  auto tokens = tokenize(in, false);
  if (!tokens) return fail(tokens.error());
  ConstructorParser parser{in, std::move(*tokens), {}};
  if (auto e = parser.run()) return fail(*e);
  auto& text = parser.result;
  if (!text[Protocol]) return fail("it names no scheme");

  // Widening: a missing or empty query or fragment, and a missing, empty or "/" path, match anything.
  for (int c : {Username, Password, Hostname, Port, Pathname, Search, Hash})
    if (!text[c]) text[c] = U"*";
  if (text[Search]->empty()) text[Search] = U"*";
  if (text[Hash]->empty()) text[Hash] = U"*";
  if (text[Pathname]->empty() || *text[Pathname] == U"/") text[Pathname] = U"*";

  // Host, port and query text canonicalise by the rules of a plainly written scheme.
  std::string scheme;
  if (is_scheme_text(*text[Protocol]))
    for (char32_t c : *text[Protocol]) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));

  auto compiled = std::make_shared<UrlPattern::Compiled>();
  auto protocol = compile_component(*text[Protocol], {UrlPart::Scheme, 0}, {});
  if (!protocol) return fail("scheme: " + protocol.error());
  bool special = false;
  for (auto s : kSpecialSchemes)
    if (protocol->matches(s)) special = true;
  compiled->components[Protocol] = std::move(*protocol);

  struct Rule {
    Component component;
    ComponentRules rules;
    const char* label;
  };
  const Rule rules[] = {
      {Username, {UrlPart::Username, 0}, "user name"},
      {Password, {UrlPart::Password, 0}, "password"},
      {Hostname, {UrlPart::Host, 0}, "host"},
      {Port, {UrlPart::Port, 0}, "port"},
      {Pathname, special ? ComponentRules{UrlPart::Path, '/'} : ComponentRules{UrlPart::OpaquePath, 0}, "path"},
      {Search, {UrlPart::Query, 0}, "query"},
      {Hash, {UrlPart::Fragment, 0}, "fragment"},
  };
  // A scheme pattern that can match a special scheme gets domain hosts; only a written-out
  // scheme knows its default port.
  const std::string special_rules = !scheme.empty() ? scheme : special ? "https" : "";
  for (const auto& rule : rules) {
    const bool by_kind = rule.component == Hostname || rule.component == Search;
    auto matcher = compile_component(*text[rule.component], rule.rules, by_kind ? special_rules : scheme);
    if (!matcher) return fail(std::string(rule.label) + ": " + matcher.error());
    compiled->components[rule.component] = std::move(*matcher);
  }
  return UrlPattern{std::string(source), std::move(compiled)};
}

bool url_pattern_matches(const UrlPattern& pattern, const Url& url) {
  if (!pattern.compiled) return false;
  const auto& c = pattern.compiled->components;
  return c[Protocol].matches(url.scheme) && c[Username].matches(url.username) &&
         c[Password].matches(url.password) && c[Hostname].matches(url.host.value_or("")) &&
         c[Port].matches(url.port ? std::to_string(*url.port) : "") && c[Pathname].matches(url.path) &&
         c[Search].matches(url.query.value_or("")) && c[Hash].matches(url.fragment.value_or(""));
}

}  // namespace weft
