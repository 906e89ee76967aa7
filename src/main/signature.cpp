// Reading the signed parts of installers and judging gpgv's verdict; no file access here.
#include "signature.h"

#include <algorithm>
#include <cstring>

#include "velto/settings.h"

namespace velto {

std::string to_text(SignatureError error) {
  switch (error) {
    case SignatureError::NoPublisher: return "No trusted update publisher is configured; the installer was not started.";
    case SignatureError::Unverifiable: return "Installers of this kind cannot be verified here; the installer was not started.";
    case SignatureError::Unsigned: return "The installer is not signed; it was not started.";
    case SignatureError::Malformed: return "The installer file is malformed; it was not started.";
    case SignatureError::BadSignature: return "The installer's signature does not match its content; it was not started.";
    case SignatureError::WrongSigner: return "The installer is not signed by the update publisher; it was not started.";
    case SignatureError::Unreadable: return "The installer could not be read for its signature check; it was not started.";
    case SignatureError::NoVerifier: return "The signature checker could not be run; the installer was not started.";
    case SignatureError::Untrusted: return "The installer's signature is not trusted by the system; it was not started.";
  }
  return "The installer's signature could not be checked; it was not started.";
}

TrustedPublisher configured_publisher() {
  return {settings::update_keyring, settings::update_fingerprint, settings::update_signer};
}

namespace {

// Bounds-checked little/big-endian field reads from a header buffer.
struct Fields {
  const std::vector<std::uint8_t>& bytes;
  bool big;
  std::uint64_t get(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      std::uint8_t b = bytes[at + (big ? i : width - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
};

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

constexpr std::uint32_t SHT_NULL = 0;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint64_t SHN_XINDEX = 0xffff;
constexpr std::uint64_t max_sections = 65536;

}  // namespace

std::expected<std::vector<ElfSection>, SignatureError> read_elf_sections(const ByteReader& read,
                                                                         std::uint64_t file_size) {
  auto ident = read(0, 16);
  if (!ident) return std::unexpected(SignatureError::Malformed);
  const auto& id = *ident;
  if (!(id[0] == 0x7f && id[1] == 'E' && id[2] == 'L' && id[3] == 'F')) return std::unexpected(SignatureError::Malformed);
  if ((id[4] != 1 && id[4] != 2) || (id[5] != 1 && id[5] != 2)) return std::unexpected(SignatureError::Malformed);
  const bool is64 = id[4] == 2;
  const bool big = id[5] == 2;
  const std::size_t ehsize = is64 ? 64 : 52;
  auto header = read(0, ehsize);
  if (!header) return std::unexpected(SignatureError::Malformed);
  Fields eh{*header, big};
  const std::uint64_t shoff = is64 ? eh.get(0x28, 8) : eh.get(0x20, 4);
  const std::uint64_t shentsize = is64 ? eh.get(0x3a, 2) : eh.get(0x2e, 2);
  std::uint64_t shnum = is64 ? eh.get(0x3c, 2) : eh.get(0x30, 2);
  std::uint64_t shstrndx = is64 ? eh.get(0x3e, 2) : eh.get(0x32, 2);
  const std::size_t entsize = is64 ? 64 : 40;
  if (shoff == 0) return std::vector<ElfSection>{};
  if (shentsize < entsize) return std::unexpected(SignatureError::Malformed);

  auto entry = [&](std::uint64_t index) -> std::optional<std::vector<std::uint8_t>> {
    std::uint64_t at = shoff + index * shentsize;
    if (at < shoff || !fits(at, entsize, file_size)) return std::nullopt;
    return read(at, entsize);
  };
  // Large section counts live in the first entry.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    auto first = entry(0);
    if (!first) return std::unexpected(SignatureError::Malformed);
    Fields f{*first, big};
    if (shnum == 0) shnum = is64 ? f.get(0x20, 8) : f.get(0x14, 4);
    if (shstrndx == SHN_XINDEX) shstrndx = f.get(is64 ? 0x28 : 0x18, 4);
  }
  if (shnum == 0 || shnum > max_sections || shstrndx >= shnum) return std::unexpected(SignatureError::Malformed);
  if (!fits(shoff, shnum * shentsize, file_size)) return std::unexpected(SignatureError::Malformed);

  struct Raw { std::uint64_t name; std::uint32_t type; std::uint64_t offset, size; };
  std::vector<Raw> raws;
  raws.reserve(shnum);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    auto e = entry(i);
    if (!e) return std::unexpected(SignatureError::Malformed);
    Fields f{*e, big};
    Raw r;
    r.name = f.get(0, 4);
    r.type = static_cast<std::uint32_t>(f.get(4, 4));
    r.offset = is64 ? f.get(0x18, 8) : f.get(0x10, 4);
    r.size = is64 ? f.get(0x20, 8) : f.get(0x14, 4);
    if (r.type == SHT_NULL || r.type == SHT_NOBITS) r.offset = r.size = 0;  // no contents in the file
    if (!fits(r.offset, r.size, file_size)) return std::unexpected(SignatureError::Malformed);
    raws.push_back(r);
  }
  const Raw& strtab = raws[shstrndx];
  if (strtab.size > (1u << 24)) return std::unexpected(SignatureError::Malformed);
  auto names = read(strtab.offset, static_cast<std::size_t>(strtab.size));
  if (!names) return std::unexpected(SignatureError::Malformed);

  std::vector<ElfSection> out;
  out.reserve(raws.size());
  for (const Raw& r : raws) {
    ElfSection s;
    if (r.name < names->size()) {
      const char* begin = reinterpret_cast<const char*>(names->data()) + r.name;
      s.name.assign(begin, strnlen(begin, names->size() - r.name));
    }
    s.type = r.type;
    s.range = {r.offset, r.size};
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<ArMember>, SignatureError> read_ar_members(const ByteReader& read,
                                                                     std::uint64_t file_size) {
  static constexpr char magic[] = "!<arch>\n";
  auto head = read(0, 8);
  if (!head || std::memcmp(head->data(), magic, 8) != 0) return std::unexpected(SignatureError::Malformed);
  std::vector<ArMember> out;
  std::uint64_t at = 8;
  while (at < file_size) {
    if (file_size - at < 60) return std::unexpected(SignatureError::Malformed);
    auto h = read(at, 60);
    if (!h || (*h)[58] != '`' || (*h)[59] != '\n') return std::unexpected(SignatureError::Malformed);
    std::string name(reinterpret_cast<const char*>(h->data()), 16);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.ends_with('/') && name != "/" && name != "//") name.pop_back();
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (std::size_t i = 48; i < 58; ++i) {
      char c = static_cast<char>((*h)[i]);
      if (c == ' ') break;
      if (c < '0' || c > '9') return std::unexpected(SignatureError::Malformed);
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
    }
    if (digits == 0) return std::unexpected(SignatureError::Malformed);
    at += 60;
    if (!fits(at, size, file_size)) return std::unexpected(SignatureError::Malformed);
    out.push_back({std::move(name), {at, size}});
    at += size + (size & 1);
  }
  return out;
}

std::expected<DebSignedParts, SignatureError> deb_signed_parts(const std::vector<ArMember>& members) {
  // dpkg's order: debian-binary, control.tar.*, data.tar.*, with members named "_..."
  // (debsigs puts "_gpgorigin" last) anywhere after the first. Anything else would be a
  // part that the signature does not cover.
  DebSignedParts parts;
  std::optional<FileRange> control, data;
  if (members.empty() || members[0].name != "debian-binary") return std::unexpected(SignatureError::Malformed);
  parts.signed_ranges.push_back(members[0].range);
  for (std::size_t i = 1; i < members.size(); ++i) {
    const ArMember& m = members[i];
    if (m.name.starts_with("control.tar") && !control && !data) {
      control = m.range;
    } else if (m.name.starts_with("data.tar") && control && !data) {
      data = m.range;
    } else if (m.name.starts_with('_')) {
      if (m.name == "_gpgorigin") {
        if (parts.signature) return std::unexpected(SignatureError::Malformed);
        parts.signature = m.range;
      }
    } else {
      return std::unexpected(SignatureError::Malformed);
    }
  }
  if (!control || !data) return std::unexpected(SignatureError::Malformed);
  parts.signed_ranges.push_back(*control);
  parts.signed_ranges.push_back(*data);
  return parts;
}

std::string appimage_signature_text(std::span<const std::uint8_t> section) {
  auto end = std::find(section.begin(), section.end(), std::uint8_t{0});
  return std::string(section.begin(), end);
}

namespace {
std::string normal_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

std::expected<void, SignatureError> judge_gpgv_status(std::string_view status, std::string_view fingerprint) {
  const std::string pin = normal_fingerprint(fingerprint);
  bool good = false, valid = false, pinned = pin.empty(), bad = false, foreign = false;
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
    if (!line.starts_with("[GNUPG:] ")) continue;
    auto w = words(line.substr(9));
    if (w.empty()) continue;
    const std::string_view kw = w[0];
    if (kw == "GOODSIG") {
      good = true;
    } else if (kw == "VALIDSIG" && w.size() >= 2) {
      valid = true;
      std::string signing = normal_fingerprint(w[1]);
      std::string primary = w.size() >= 11 ? normal_fingerprint(w[10]) : signing;
      if (!pin.empty() && (signing == pin || primary == pin)) pinned = true;
    } else if (kw == "BADSIG") {
      bad = true;
    } else if (kw == "ERRSIG" || kw == "NO_PUBKEY" || kw == "EXPSIG" || kw == "EXPKEYSIG" ||
               kw == "REVKEYSIG") {
      foreign = true;
    }
  }
  if (bad) return std::unexpected(SignatureError::BadSignature);
  if (foreign || !good || !valid || !pinned) return std::unexpected(SignatureError::WrongSigner);
  return {};
}

}  // namespace velto
