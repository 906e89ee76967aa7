// Reading the signed parts of installers and judging gpgv's verdict; no file access here.
#include "signature.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "velto/settings.h"

namespace velto {

std::string to_text(SignatureError error) {
  // There is no default case, so the return after the switch answers for a value outside the
  // enumerators.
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
    case SignatureError::TextSignature:
      return "The installer's signature is a text signature, which does not bind its bytes; it was not started.";
  }
  return "The installer's signature could not be checked; it was not started.";
}

TrustedPublisher configured_publisher() {
  return {settings::update_keyring, settings::update_fingerprint, settings::update_signer};
}

namespace {

// Bounds-checked little/big-endian field reads from a header buffer.
struct Fields {
  // A reference, not a copy: the buffer must outlive this view.
  const std::vector<std::uint8_t>& bytes;
  bool big;
  // Assembles the value from its most significant byte down, so little-endian fields are read from
  // their far end: bytes 34 12 at width 2 give 0x1234. Callers keep at + width inside the entry
  // they have read, and width at 8 or less.
  std::uint64_t get(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      std::uint8_t b = bytes[at + (big ? i : width - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
};

// Subtracts instead of adding, because offset + size could wrap. With offset 10, size UINT64_MAX
// and a file of 100 bytes the sum would wrap to 9 and pass; here the size is compared with 90 and
// fails.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return a + std::min(b, UINT64_MAX - a); }

// Ranges are half-open, so {0, 64} and {64, 10} do not overlap, and an empty range overlaps
// nothing. The sums cannot wrap because the ranges passed in have already been held to the file
// size.
bool overlaps(const FileRange& a, const FileRange& b) {
  return a.size != 0 && b.size != 0 && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

constexpr std::uint32_t SHT_NULL = 0;
constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_DYNAMIC = 2;
constexpr std::uint32_t PT_INTERP = 3;
constexpr std::uint32_t PF_X = 1;
// This value in the header's string table index, like PN_XNUM in its segment count, means that the
// real number is stored in section entry 0.
constexpr std::uint64_t SHN_XINDEX = 0xffff;
constexpr std::uint64_t PN_XNUM = 0xffff;
constexpr std::uint64_t max_sections = 65536;
constexpr std::uint64_t max_segments = 65536;
constexpr std::size_t EH_SIZE = 64, PH_SIZE = 56, SH_SIZE = 64;
constexpr std::uint64_t max_signature = 1u << 20;
constexpr std::size_t DYN_SIZE = 16;
// A linker writes a few dozen dynamic entries; each one is looked up against every segment.
constexpr std::uint64_t max_dynamic_entries = 1024;
// The smallest page any Linux target maps; a segment's alignment is at least its page size.
constexpr std::uint64_t min_page = 4096;

// A load segment: its bytes in the file and the address they are mapped at.
struct Load {
  FileRange file;
  std::uint64_t address = 0;
};

constexpr std::uint64_t DT_NULL = 0, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6,
                        DT_RELA = 7, DT_RELASZ = 8, DT_STRSZ = 10, DT_INIT = 12, DT_FINI = 13, DT_REL = 17,
                        DT_RELSZ = 18, DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                        DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_PREINIT_ARRAY = 32,
                        DT_PREINIT_ARRAYSZ = 33, DT_SYMTAB_SHNDX = 34, DT_RELRSZ = 35, DT_RELR = 36,
                        DT_ADDRRNGLO = 0x6ffffe00, DT_ADDRRNGHI = 0x6ffffeff, DT_VERSYM = 0x6ffffff0,
                        DT_VERDEF = 0x6ffffffc, DT_VERNEED = 0x6ffffffe, DT_LOPROC = 0x70000000,
                        DT_HIPROC = 0x7fffffff;

// Entries whose value is an address of the file's image (DT_DEBUG is filled in at run time).
// The processor's own entries are taken as addresses, since they may be.
bool points_into_file(std::uint64_t tag) {
  switch (tag) {
    case DT_PLTGOT: case DT_HASH: case DT_STRTAB: case DT_SYMTAB: case DT_RELA: case DT_INIT: case DT_FINI:
    case DT_REL: case DT_JMPREL: case DT_INIT_ARRAY: case DT_FINI_ARRAY: case DT_PREINIT_ARRAY:
    case DT_SYMTAB_SHNDX: case DT_RELR: case DT_VERSYM: case DT_VERDEF: case DT_VERNEED:
      return true;
    default:
      return (tag >= DT_ADDRRNGLO && tag <= DT_ADDRRNGHI) || (tag >= DT_LOPROC && tag <= DT_HIPROC);
  }
}

// The entry that gives the size of the table at `tag`, or 0.
std::uint64_t size_tag_of(std::uint64_t tag) {
  // 0 can stand for "no size entry" because it equals DT_NULL, which ends the dynamic table and so
  // is not stored among its entries.
  switch (tag) {
    case DT_STRTAB: return DT_STRSZ;
    case DT_RELA: return DT_RELASZ;
    case DT_REL: return DT_RELSZ;
    case DT_JMPREL: return DT_PLTRELSZ;
    case DT_INIT_ARRAY: return DT_INIT_ARRAYSZ;
    case DT_FINI_ARRAY: return DT_FINI_ARRAYSZ;
    case DT_PREINIT_ARRAY: return DT_PREINIT_ARRAYSZ;
    case DT_RELR: return DT_RELRSZ;
    default: return 0;
  }
}

struct RawSection {
  std::uint64_t name, flags, addr, offset, size, link, info, align, entsize;
  std::uint32_t type;
};

// The initialiser follows the member order of RawSection, which puts type last although it lies at
// offset 4 in the entry. Reordering the members without this list would silently mix up the
// fields.
RawSection raw_section(const std::vector<std::uint8_t>& entry, bool big) {
  Fields f{entry, big};
  return {f.get(0, 4),    f.get(0x08, 8), f.get(0x10, 8), f.get(0x18, 8), f.get(0x20, 8),
          f.get(0x28, 4), f.get(0x2c, 4), f.get(0x30, 8), f.get(0x38, 8), static_cast<std::uint32_t>(f.get(4, 4))};
}

}  // namespace

// Works in two stages: it first collects every range that the signature sections must not touch,
// then finds the two sections by name and tests them against that list. A file that merely lacks a
// signature gives Unsigned; a broken or ambiguous structure gives Malformed.
std::expected<AppImageLayout, SignatureError> appimage_layout(const ByteReader& read, std::uint64_t file_size) {
  const auto malformed = std::unexpected(SignatureError::Malformed);
  if (file_size < EH_SIZE) return malformed;
  auto header = read(0, EH_SIZE);
  if (!header) return malformed;
  const auto& id = *header;
  if (!(id[0] == 0x7f && id[1] == 'E' && id[2] == 'L' && id[3] == 'F')) return malformed;
  if (id[4] != 2 || (id[5] != 1 && id[5] != 2) || id[6] != 1) return malformed;  // ELF64, version 1
  const bool big = id[5] == 2;
  Fields eh{*header, big};
  const std::uint64_t phoff = eh.get(0x20, 8), shoff = eh.get(0x28, 8);
  const std::uint64_t ehsize = eh.get(0x34, 2), phentsize = eh.get(0x36, 2), shentsize = eh.get(0x3a, 2);
  std::uint64_t phnum = eh.get(0x38, 2), shnum = eh.get(0x3c, 2), shstrndx = eh.get(0x3e, 2);
  if (ehsize != EH_SIZE) return malformed;
  if (shoff == 0) return std::unexpected(SignatureError::Unsigned);  // no sections, so no signature
  if (shentsize != SH_SIZE || !fits(shoff, SH_SIZE, file_size)) return malformed;

  // The offset is not checked here. Entry 0 is covered by the test above; higher indexes may be
  // used only after the whole section table has been found to fit.
  auto entry = [&](std::uint64_t index) { return read(shoff + index * SH_SIZE, SH_SIZE); };
  auto first = entry(0);
  if (!first) return malformed;
  const RawSection null = raw_section(*first, big);
  // Entry 0 is the null section; it may only carry the counts that do not fit the ELF header.
  if (null.type != SHT_NULL || null.name != 0 || null.flags != 0 || null.addr != 0 || null.offset != 0 ||
      null.align != 0 || null.entsize != 0 || (shnum != 0 && null.size != 0) ||
      (shstrndx != SHN_XINDEX && null.link != 0) || (phnum != PN_XNUM && null.info != 0))
    return malformed;
  // Counts too large for the header are taken from entry 0, for example shnum 0 with a null.size
  // of 65300 means 65300 sections. This must come before the limits below, which apply to the
  // resolved numbers.
  if (shnum == 0) shnum = null.size;
  if (shstrndx == SHN_XINDEX) shstrndx = null.link;
  if (phnum == PN_XNUM) phnum = null.info;
  // The cap comes before the multiplication that follows: 65536 entries of 64 bytes are 4 MiB, so
  // the product cannot wrap. Index 0 is refused for the name table since it is the null section.
  if (shnum == 0 || shnum > max_sections || shstrndx == 0 || shstrndx >= shnum) return malformed;
  const FileRange section_table{shoff, shnum * SH_SIZE};
  if (!fits(section_table.offset, section_table.size, file_size)) return malformed;

  // Everything that the signature sections must leave alone, besides the other sections.
  std::vector<FileRange> guarded = {{0, EH_SIZE}, section_table};
  std::vector<Load> loads;
  std::vector<FileRange> dynamics;
  // Here too the cap keeps the table size from wrapping. The entry size matters only when there
  // are segments.
  if (phnum > max_segments || (phnum != 0 && phentsize != PH_SIZE)) return malformed;
  if (phnum != 0) {
    const FileRange program_table{phoff, phnum * PH_SIZE};
    if (!fits(program_table.offset, program_table.size, file_size)) return malformed;
    guarded.push_back(program_table);
    for (std::uint64_t i = 0; i < phnum; ++i) {
      auto ph = read(phoff + i * PH_SIZE, PH_SIZE);
      if (!ph) return malformed;
      Fields f{*ph, big};
      const auto type = static_cast<std::uint32_t>(f.get(0, 4)), flags = static_cast<std::uint32_t>(f.get(4, 4));
      const FileRange range{f.get(0x08, 8), f.get(0x20, 8)};
      if (!fits(range.offset, range.size, file_size)) return malformed;
      if (type == PT_LOAD) loads.push_back({range, f.get(0x10, 8)});
      if (type == PT_DYNAMIC) dynamics.push_back(range);
      // Load segments without the execute flag are left out, so the signature sections may lie
      // inside one. Any other segment is guarded whole.
      if (type != PT_LOAD || (flags & PF_X)) guarded.push_back(range);
      // The kernel maps an executable segment in whole pages: the bytes around it run as well.
      if (type == PT_LOAD && (flags & PF_X) && range.size != 0) {
        // Example: offset 0x1200, size 0x300 and alignment 0x1000 give from 0x1000, end 0x1500 and
        // tail 0xb00, so 0x1000 to 0x2000 is guarded. In a file of 0x1800 bytes the range stops at
        // 0x1800. The minimum also keeps a zero alignment out of the modulo.
        const std::uint64_t align = std::max(f.get(0x30, 8), min_page);
        const std::uint64_t from = range.offset - range.offset % align, end = range.offset + range.size;
        const std::uint64_t tail = end % align == 0 ? 0 : align - end % align;
        // The tail is compared with the bytes left in the file, because end + tail could wrap with
        // a huge alignment.
        guarded.push_back({from, (tail > file_size - end ? file_size : end + tail) - from});
      }
    }
  }
  // What the dynamic section points to, as the loader reads it: the section headers need not say.
  for (const FileRange& dynamic : dynamics) {
    if (dynamic.size / DYN_SIZE > max_dynamic_entries) return malformed;
    // Rounds down to whole 16-byte entries, so that the field reads below stay inside the buffer.
    auto table = read(dynamic.offset, static_cast<std::size_t>(dynamic.size / DYN_SIZE * DYN_SIZE));
    if (!table) return malformed;
    Fields f{*table, big};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    for (std::size_t at = 0; at < table->size(); at += DYN_SIZE) {
      const std::uint64_t tag = f.get(at, 8);
      // The table ends at its first null entry; whatever follows it is not taken as an entry.
      if (tag == DT_NULL) break;
      entries.emplace_back(tag, f.get(at + 8, 8));
    }
    // A size given twice counts at its largest.
    auto value_of = [&](std::uint64_t tag) {
      std::optional<std::uint64_t> value;
      for (const auto& [t, v] : entries)
        if (t == tag) value = std::max(value.value_or(0), v);
      return value;
    };
    for (const auto& [tag, address] : entries) {
      if (!points_into_file(tag)) continue;
      // There is no size both when the tag has no size entry by design, such as DT_HASH, and when
      // the file leaves the entry out. Both get the wider guard, up to the end of the segment.
      const std::optional<std::uint64_t> size = size_tag_of(tag) ? value_of(size_tag_of(tag)) : std::nullopt;
      for (const Load& load : loads) {
        if (load.file.size == 0) continue;
        // Addresses come from the file and may lie near the top of the 64-bit range; a wrapped end
        // would make the segment look empty and its tables go unguarded.
        const std::uint64_t load_end = saturated_sum(load.address, load.file.size);
        // Without a size, the table may run to the end of the segment's bytes in the file.
        if (!size && (address < load.address || address >= load_end)) continue;
        const std::uint64_t end = size ? saturated_sum(address, *size) : load_end;
        // Cuts the table to the segment and turns addresses into file offsets. With a segment at
        // address 0x4000, offset 0x3000 and size 0x1000, a table at 0x4800 of size 0x200 guards
        // offset 0x3800 for 0x200 bytes; without a size it guards 0x800 bytes. A table that spans
        // several segments is guarded in each.
        const std::uint64_t from = std::max(address, load.address), to = std::min(end, load_end);
        if (from < to) guarded.push_back({load.file.offset + (from - load.address), to - from});
      }
    }
  }

  std::vector<RawSection> sections;
  sections.reserve(shnum);
  // Keeps positions equal to section indexes, so that shstrndx can be used directly.
  sections.push_back(null);
  for (std::uint64_t i = 1; i < shnum; ++i) {
    auto e = entry(i);
    if (!e) return malformed;
    RawSection r = raw_section(*e, big);
    // A NOBITS section such as .bss may state a size larger than the file. Left as it is, it would
    // fail the next test or guard bytes that it does not own.
    if (r.type == SHT_NULL || r.type == SHT_NOBITS) r.offset = r.size = 0;  // no contents in the file
    if (!fits(r.offset, r.size, file_size)) return malformed;
    sections.push_back(r);
  }
  const RawSection& strtab = sections[shstrndx];
  // The size is limited to 16 MiB before the table is read into memory.
  if (strtab.type != SHT_STRTAB || strtab.size == 0 || strtab.size > (1u << 24)) return malformed;
  auto names = read(strtab.offset, static_cast<std::size_t>(strtab.size));
  if (!names) return malformed;
  auto name_of = [&](const RawSection& r) -> std::string_view {
    // A name offset outside the table gives an empty name, which matches neither signature
    // section. The length search below stops at the table's end, so an unterminated last name
    // cannot run past it.
    if (r.name >= names->size()) return {};
    const char* begin = reinterpret_cast<const char*>(names->data()) + r.name;
    return {begin, strnlen(begin, names->size() - r.name)};
  };

  // These point into sections, which must not grow from here on. The guard loop below compares the
  // same pointers to leave out exactly these two entries.
  const RawSection *sig = nullptr, *key = nullptr;
  for (const RawSection& r : sections) {
    const std::string_view name = name_of(r);
    const RawSection** slot = name == ".sha256_sig" ? &sig : name == ".sig_key" ? &key : nullptr;
    if (!slot) continue;
    // A second section of the same name is refused, since it would be unclear which one holds the
    // signature.
    if (*slot || r.type != SHT_PROGBITS) return malformed;
    *slot = &r;
  }
  // The order matters: without a signature section the file is Unsigned whether or not it has a
  // key section, but a signature without a key section is Malformed.
  if (!sig) return std::unexpected(SignatureError::Unsigned);
  if (!key) return malformed;
  for (const RawSection& r : sections)
    if (&r != sig && &r != key) guarded.push_back({r.offset, r.size});
  AppImageLayout layout{{sig->offset, sig->size}, {key->offset, key->size}};
  if (overlaps(layout.signature, layout.key)) return malformed;
  for (const FileRange& g : guarded)
    if (overlaps(layout.signature, g) || overlaps(layout.key, g)) return malformed;
  // An empty signature range overlaps nothing, so it passes the loop above and is reported here as
  // missing.
  if (layout.signature.size == 0) return std::unexpected(SignatureError::Unsigned);
  if (layout.signature.size > max_signature) return malformed;
  return layout;
}

// Walks the archive header by header. Each pass moves at least 60 bytes forward and no member may
// reach past the file, so the loop ends. An archive with no members gives an empty list, not an
// error.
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
    // For a name of spaces only the search gives npos, and npos + 1 is 0, so the whole name is
    // erased.
    name.erase(name.find_last_not_of(' ') + 1);
    // "data.tar/" becomes "data.tar", while "/" and "//" are the archive's own special members and
    // keep their names.
    if (name.ends_with('/') && name != "/" && name != "//") name.pop_back();
    // The size: decimal digits, then spaces only.
    std::uint64_t size = 0;
    std::size_t i = 48;
    // The field has at most ten digits, so the value stays below 10^10 and cannot overflow.
    for (; i < 58 && (*h)[i] >= '0' && (*h)[i] <= '9'; ++i) size = size * 10 + ((*h)[i] - '0');
    // A field that does not start with a digit is refused; otherwise a blank size would count as
    // 0.
    if (i == 48) return std::unexpected(SignatureError::Malformed);
    for (; i < 58; ++i)
      if ((*h)[i] != ' ') return std::unexpected(SignatureError::Malformed);
    at += 60;
    if (!fits(at, size, file_size)) return std::unexpected(SignatureError::Malformed);
    out.push_back({std::move(name), {at, size}});
    at += size;
    // Headers start at even offsets: a 5-byte member at 68 ends at 73, its padding is byte 73, and
    // the next header starts at 74.
    if ((size & 1) && at < file_size) {
      auto pad = read(at, 1);
      if (!pad || (*pad)[0] != '\n') return std::unexpected(SignatureError::Malformed);
      ++at;
    }
  }
  return out;
}

namespace {

struct StreamKind {
  std::string_view suffix;
  DebStream stream;
  std::string_view magic;
};
// The xz magic has an explicit length because its last byte is NUL, where a plain literal would be
// cut. It is split in two because the hex escape would otherwise take in the 7 that follows.
constexpr StreamKind STREAM_KINDS[] = {
    {"", DebStream::Tar, ""},
    {".gz", DebStream::Gzip, "\x1f\x8b\x08"},
    {".xz", DebStream::Xz, {"\xfd" "7zXZ\0", 6}},
    {".zst", DebStream::Zstd, "\x28\xb5\x2f\xfd"},
    {".bz2", DebStream::Bzip2, "BZh"},
};

// The stream of a member named `base` + one of the suffixes allowed for it.
std::optional<StreamKind> member_stream(std::string_view name, std::string_view base, bool bzip2_allowed) {
  // What remains after the base must equal a suffix exactly, so "data.tar.gz.old" gives nothing
  // and a bare "data.tar" gives the plain tar kind.
  if (!name.starts_with(base)) return std::nullopt;
  name.remove_prefix(base.size());
  for (const StreamKind& k : STREAM_KINDS)
    if (name == k.suffix && (bzip2_allowed || k.stream != DebStream::Bzip2)) return k;
  return std::nullopt;
}

bool starts_as(const ByteReader& read, const FileRange& range, const StreamKind& kind) {
  // Plain tar has no magic in the table, so its size is tested: whole 512-byte blocks, at least
  // the two that end an archive. 1536 passes, 1500 does not.
  if (kind.stream == DebStream::Tar) return range.size >= 1024 && range.size % 512 == 0;
  if (range.size < kind.magic.size()) return false;
  auto head = read(range.offset, kind.magic.size());
  // Bytes are compared as unsigned, since a plain char may be signed and 0xfd would then not equal
  // itself.
  return head && std::equal(head->begin(), head->end(), kind.magic.begin(), kind.magic.end(),
                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

std::expected<DebLayout, SignatureError> deb_layout(const ByteReader& read, std::uint64_t file_size) {
  const auto malformed = std::unexpected(SignatureError::Malformed);
  auto members = read_ar_members(read, file_size);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  // The count must be tested first, because the lines below index members 1 and 2 directly.
  if (m.size() < 3 || m.size() > 4 || m[0].name != "debian-binary") return malformed;
  auto control = member_stream(m[1].name, "control.tar", false);
  auto data = member_stream(m[2].name, "data.tar", true);
  if (!control || !data || (m.size() == 4 && m[3].name != "_gpgorigin")) return malformed;
  DebLayout layout;
  layout.debian_binary = m[0].range;
  layout.control = m[1].range;
  layout.data = m[2].range;
  layout.control_stream = control->stream;
  layout.data_stream = data->stream;
  // A member of any other size is not read and leaves version empty, which the next line refuses.
  auto version = layout.debian_binary.size == 4 ? read(layout.debian_binary.offset, 4) : std::nullopt;
  if (!version || std::memcmp(version->data(), "2.0\n", 4) != 0) return malformed;
  if (!starts_as(read, layout.control, *control) || !starts_as(read, layout.data, *data)) return malformed;
  // Comes after the form checks, so a package that is both unsigned and broken in those parts is
  // reported as Malformed. The count is tested first because m[3] exists only with four members.
  if (m.size() == 3 || m[3].range.size == 0) return std::unexpected(SignatureError::Unsigned);
  layout.signature = m[3].range;
  if (layout.signature.size > max_signature) return malformed;
  return layout;
}

std::string appimage_signature_text(std::span<const std::uint8_t> section) {
  // Without a NUL the whole section is the text.
  auto end = std::find(section.begin(), section.end(), std::uint8_t{0});
  return std::string(section.begin(), end);
}

namespace {
std::string normal_fingerprint(std::string_view text) {
  // Makes fingerprints comparable however they are written: "ab12 cd" becomes "AB12CD".
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  // Runs of spaces count as one separator and give no empty words. The results are views into the
  // line, so its text must outlive them.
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

std::expected<void, SignatureError> judge_gpgv_status(std::string_view status, std::string_view fingerprint,
                                                      bool binary_only) {
  const std::string pin = normal_fingerprint(fingerprint);
  // The flags gather over all lines and are judged only after the last one, so a bad signature
  // outweighs a good one in whatever order they come. With no pin, pinned starts out true and any
  // signer passes that test.
  bool good = false, valid = false, pinned = pin.empty(), bad = false, foreign = false, text = false;
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    // When there is no newline the rest is the last line, and status becomes empty to end the
    // loop.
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
      // When a subkey made the signature, w[1] is that subkey and w[10] its primary key, so a pin
      // on either is met. A shorter line falls back to the signing key.
      std::string primary = w.size() >= 11 ? normal_fingerprint(w[10]) : signing;
      if (!pin.empty() && (signing == pin || primary == pin)) pinned = true;
      // The class, in hexadecimal: 00 signs the bytes, 01 the text with its line ends made CR LF.
      if (w.size() < 10 || w[9] != "00") text = true;
    } else if (kw == "BADSIG") {
      bad = true;
    } else if (kw == "ERRSIG" || kw == "NO_PUBKEY" || kw == "EXPSIG" || kw == "EXPKEYSIG" ||
               kw == "REVKEYSIG") {
      // An unchecked, expired or revoked-key signature refuses the file even when another
      // signature in the same output is good.
      foreign = true;
    }
  }
  // Bad content is reported ahead of a wrong signer when both apply.
  if (bad) return std::unexpected(SignatureError::BadSignature);
  // good and valid come from separate status lines, and both must have been seen; empty output
  // therefore ends here as WrongSigner.
  if (foreign || !good || !valid || !pinned) return std::unexpected(SignatureError::WrongSigner);
  if (binary_only && text) return std::unexpected(SignatureError::TextSignature);
  return {};
}

}  // namespace velto
