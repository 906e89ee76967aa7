// WHATWG URL parsing and serialisation of absolute URLs.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace weft {

// A parsed URL; every text is in the Standard's serialised (ASCII) form.
struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host: domain in ASCII, "1.2.3.4", "[::1]", or opaque
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;                   // serialised path ("/a/b"), or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;     // the full serialisation
  std::string origin() const;   // "scheme://host[:port]" for special schemes with a host, else "null"
  bool special() const;
};

enum class UrlError {
  Empty,
  MissingScheme,
  InvalidScheme,
  InvalidHost,
  InvalidPort,
  InvalidIpv4,
  InvalidIpv6,
  InvalidDomain,
  RelativeWithoutBase,
};

std::string to_text(UrlError);

// Parses `input` as an absolute URL (or relative to `base` when given).
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// The parser's canonical form of a piece of one component's text (the URL Pattern standard's
// canonicalisation of fixed pattern text). `scheme` decides special-scheme rules for hosts, ports
// and queries; a port equal to the scheme's default becomes empty.
enum class UrlPart { Scheme, Username, Password, Host, Port, Path, OpaquePath, Query, Fragment };
std::expected<std::string, UrlError> canonical_part(UrlPart part, std::string_view text,
                                                    std::string_view scheme = {});

}  // namespace weft
