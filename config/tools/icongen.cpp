// Renders the icon art into the bundle icons (PNG, ICO) and the default window icon's pixels.
// Usage: velto_icongen ART OUT_DIR WINDOW_ICON_CPP
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A position in art units, with y growing downwards.
struct Point {
  double x, y;
};

enum class ShapeKind { RoundRect, Circle, Ring, Polygon };

// The order of `v` depends on the kind: left, top, right, bottom, radius for a rounded rectangle;
// centre and radius for a circle; centre, outer and inner radius for a ring.
struct Shape {
  ShapeKind kind;
  std::array<std::uint8_t, 3> color;
  std::vector<double> v;       // the numbers as written (rect, circle, ring)
  std::vector<Point> polygon;  // hexagons and polygons
};

// Side of the square the art is drawn on, whatever the output size: at 32 pixels, one pixel covers
// half a unit.
constexpr double canvas = 16.0;

// Reads one statement per line and stops at the first error, which carries the line number. A
// colour must be defined above the shapes that use it, and shapes keep file order because render
// paints later ones over earlier ones.
std::expected<std::vector<Shape>, std::string> parse_art(std::istream& in) {
  std::map<std::string, std::array<std::uint8_t, 3>> colors;
  std::vector<Shape> shapes;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto where = [&](const std::string& what) { return "line " + std::to_string(number) + ": " + what; };
    // Everything from '#' on is a comment, so colours are written without that sign.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string op;
    if (!(words >> op)) continue;
    if (op == "color") {
      std::string name, hex;
      // Checking length and digits first keeps std::stoul from throwing on bad input.
      if (!(words >> name >> hex) || hex.size() != 6 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::unexpected(where("expected: color NAME RRGGBB"));
      unsigned long rgb = std::stoul(hex, nullptr, 16);
      // "FF8000" becomes 255, 128, 0. Defining a name again affects only later shapes, since each
      // shape copies its colour.
      colors[name] = {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)};
      continue;
    }
    std::string color_name;
    if (!(words >> color_name)) return std::unexpected(where("missing colour"));
    auto color = colors.find(color_name);
    if (color == colors.end()) return std::unexpected(where("unknown colour " + color_name));
    std::vector<double> v;
    for (double d; words >> d;) v.push_back(d);
    // The loop stops at the end of the line or at a word that is no number; only the first case
    // sets eof.
    if (!words.eof()) return std::unexpected(where("not a number"));
    // Hexagon and polygon keep this starting kind; the other branches replace it.
    Shape shape{ShapeKind::Polygon, color->second, v, {}};
    if (op == "roundrect" && v.size() == 5) {
      shape.kind = ShapeKind::RoundRect;
    } else if (op == "circle" && v.size() == 3) {
      shape.kind = ShapeKind::Circle;
    } else if (op == "ring" && v.size() == 4) {
      shape.kind = ShapeKind::Ring;
    } else if (op == "hexagon" && v.size() == 3) {
      for (int i = 0; i < 6; ++i) {
        // The first corner points straight up and the rest follow in steps of 60 degrees. The sine
        // is subtracted because y grows downwards: centre 8, 8 with radius 6 starts at (8, 2).
        double a = std::numbers::pi / 2 + i * std::numbers::pi / 3;
        shape.polygon.push_back({v[0] + v[2] * std::cos(a), v[1] - v[2] * std::sin(a)});
      }
    } else if (op == "polygon" && v.size() >= 6 && v.size() % 2 == 0) {
      for (std::size_t i = 0; i < v.size(); i += 2) shape.polygon.push_back({v[i], v[i + 1]});
    } else {
      return std::unexpected(where("bad shape or wrong number of values: " + op));
    }
    shapes.push_back(std::move(shape));
  }
  if (shapes.empty()) return std::unexpected(std::string("no shapes"));
  return shapes;
}

// Even-odd test: a ray from the point towards larger x flips the result at each edge it crosses.
bool inside_polygon(const std::vector<Point>& poly, Point p) {
  bool in = false;
  // `j` trails `i` and starts at the last corner, which closes the outline. The list must not be
  // empty; parse_art stores at least three corners.
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point &a = poly[i], &b = poly[j];
    // The first condition skips horizontal edges, so the division never sees zero, and it counts a
    // corner shared by two edges consistently.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

bool inside(const Shape& s, Point p) {
  const auto& v = s.v;
  switch (s.kind) {
    case ShapeKind::RoundRect: {
      if (p.x < v[0] || p.x > v[2] || p.y < v[1] || p.y > v[3]) return false;
      double r = v[4];
      // Finds the nearest point of the rectangle shrunk by the radius; that radius may be at most
      // half the shorter side. With 0, 0, 16, 16 and radius 4, point (1, 1) maps to (4, 4), 4.24
      // away, and is outside.
      double cx = std::clamp(p.x, v[0] + r, v[2] - r), cy = std::clamp(p.y, v[1] + r, v[3] - r);
      return std::hypot(p.x - cx, p.y - cy) <= r;
    }
    case ShapeKind::Circle:
      return std::hypot(p.x - v[0], p.y - v[1]) <= v[2];
    case ShapeKind::Ring: {
      double d = std::hypot(p.x - v[0], p.y - v[1]);
      return d <= v[2] && d >= v[3];
    }
    case ShapeKind::Polygon:
      return inside_polygon(s.polygon, p);
  }
  return false;
}

// RGBA, straight alpha, top row first. Each pixel averages a grid of samples; every shape
// is opaque, so a sample takes the colour of the last shape that covers it.
Bytes render(const std::vector<Shape>& shapes, int size) {
  // 64 samples per pixel for small icons, 16 for larger ones, where the 512 pixel image still
  // needs about 4.2 million.
  const int grid = size <= 64 ? 8 : 4;
  Bytes out(std::size_t(size) * size * 4);
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      double sum[3] = {0, 0, 0};
      int covered = 0;
      for (int sy = 0; sy < grid; ++sy)
        for (int sx = 0; sx < grid; ++sx) {
          // Samples sit in the middle of their grid cells: at size 32 the first lies at 0.5 / 8 *
          // 16 / 32 = 0.03125 units.
          Point p{(px + (sx + 0.5) / grid) * canvas / size, (py + (sy + 0.5) / grid) * canvas / size};
          const Shape* top = nullptr;
          for (const Shape& s : shapes)
            if (inside(s, p)) top = &s;
          if (!top) continue;
          ++covered;
          for (int c = 0; c < 3; ++c) sum[c] += top->color[c];
        }
      std::uint8_t* o = &out[(std::size_t(py) * size + px) * 4];
      // Dividing by the covered samples only keeps edge colours undarkened, as straight alpha
      // requires. With 16 of 64 samples covered, the colour stays full and alpha is 63.75, rounded
      // to 64.
      for (int c = 0; c < 3; ++c) o[c] = covered ? std::uint8_t(std::lround(sum[c] / covered)) : 0;
      o[3] = std::uint8_t(std::lround(255.0 * covered / (grid * grid)));
    }
  return out;
}

// PNG stores its numbers with the high byte first; the icon format, served by the two helpers
// below, with the low byte first.
void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put16le(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void put32le(Bytes& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(std::uint8_t(v >> s));
}

// The length counts only the data, while the checksum covers type and data together. `type` must
// have four characters.
void png_chunk(Bytes& png, const char* type, const Bytes& data) {
  put32be(png, std::uint32_t(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32be(png, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// Expects size * size * 4 bytes as render returns them. Each row gets a leading filter byte, so a
// 32 pixel image packs 32 * 129 = 4128 bytes.
std::expected<Bytes, std::string> encode_png(const Bytes& rgba, int size) {
  Bytes raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba.begin() + std::ptrdiff_t(y) * size * 4,
               rgba.begin() + std::ptrdiff_t(y + 1) * size * 4);
  }
  // compressBound gives the worst case for the buffer; compress2 then sets packed_size to the
  // length really used, to which the buffer is cut.
  uLongf packed_size = compressBound(uLong(raw.size()));
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 9) != Z_OK)
    return std::unexpected(std::string("compression failed"));
  packed.resize(packed_size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put32be(header, std::uint32_t(size));
  put32be(header, std::uint32_t(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter, no interlace
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", {});
  return png;
}

// A 32-bit icon bitmap: header with doubled height, BGRA rows bottom-up, then the AND mask.
Bytes encode_ico_bitmap(const Bytes& rgba, int size) {
  Bytes b;
  // Mask rows hold one bit per pixel, padded to four bytes: 24 pixels take 4 bytes, 48 take 8.
  const std::uint32_t mask_row = std::uint32_t((size + 31) / 32 * 4);
  put32le(b, 40);
  put32le(b, std::uint32_t(size));
  // The height counts the colour rows and the mask rows together.
  put32le(b, std::uint32_t(size * 2));
  put16le(b, 1);
  put16le(b, 32);
  put32le(b, 0);  // uncompressed
  // For size 16: 1024 bytes of pixels plus 16 mask rows of 4 bytes, 1088 in all.
  put32le(b, std::uint32_t(size * size * 4) + mask_row * std::uint32_t(size));
  for (int i = 0; i < 4; ++i) put32le(b, 0);
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t(y) * size + x) * 4];
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  for (int y = size - 1; y >= 0; --y) {
    Bytes row(mask_row, 0);
    // A set bit marks a fully transparent pixel, with the leftmost pixel in the highest bit: x = 9
    // sets 0x40 in byte 1.
    for (int x = 0; x < size; ++x)
      if (rgba[(std::size_t(y) * size + x) * 4 + 3] == 0) row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// The flush comes before the check so that a failed write of buffered data is noticed; a file that
// did not open also gives false.
bool write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out.flush());
}

// The array length is fixed at 1024, so `rgba` must be the 16 x 16 image. The extern declaration
// gives the const array external linkage, which assets.cpp needs to link to it.
std::string window_icon_source(const Bytes& rgba) {
  std::string s =
      "// Generated by velto_icongen from the icon art: the 16 x 16 image of icon.ico as RGBA.\n"
      "#include <cstdint>\n"
      "namespace velto::generated {\n"
      "extern const std::uint8_t window_icon_rgba[1024];\n"
      "alignas(16) const std::uint8_t window_icon_rgba[1024] = {";
  char buf[8];
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // The longest piece, a line break and "0xff,", takes 6 characters and the terminator, which
    // fits the buffer.
    std::snprintf(buf, sizeof buf, "%s0x%02x,", i % 16 == 0 ? "\n" : "", rgba[i]);
    s += buf;
  }
  s += "\n};\n}  // namespace velto::generated\n";
  return s;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "velto_icongen: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Stops at the first failure and leaves files already written in place. OUT_DIR must exist, as
// opening a file creates no directory.
int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: velto_icongen ART OUT_DIR WINDOW_ICON_CPP");
  std::ifstream art(argv[1]);
  if (!art) return fail(std::string("cannot read ") + argv[1]);
  auto shapes = parse_art(art);
  if (!shapes) return fail(std::string(argv[1]) + ": " + shapes.error());
  const std::string dir = argv[2];

  const std::pair<const char*, int> pngs[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
  for (auto [name, size] : pngs) {
    auto png = encode_png(render(*shapes, size), size);
    if (!png) return fail(png.error());
    if (!write_file(dir + "/" + name, *png)) return fail("cannot write " + dir + "/" + name);
  }

  // The icon file: bitmaps up to 128 pixels, a PNG for 256 (the format's own rule for that size).
  const int ico_sizes[] = {16, 24, 32, 48, 64, 128, 256};
  // Kept in the order of ico_sizes, because the directory loop below uses one index for both.
  std::vector<Bytes> images;
  Bytes window_icon;
  for (int size : ico_sizes) {
    Bytes rgba = render(*shapes, size);
    if (size == 16) window_icon = rgba;
    if (size == 256) {
      auto png = encode_png(rgba, size);
      if (!png) return fail(png.error());
      images.push_back(std::move(*png));
    } else {
      images.push_back(encode_ico_bitmap(rgba, size));
    }
  }
  Bytes ico;
  put16le(ico, 0);
  put16le(ico, 1);
  put16le(ico, std::uint16_t(images.size()));
  // Image data starts after the 6-byte header and 16 bytes per entry: 118 for seven images. The 16
  // pixel bitmap takes 1128 bytes, so the second image starts at 1246.
  std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    ico.push_back(std::uint8_t(ico_sizes[i] & 0xff));  // 256 is written as 0
    ico.push_back(std::uint8_t(ico_sizes[i] & 0xff));
    ico.push_back(0);
    ico.push_back(0);
    put16le(ico, 1);
    put16le(ico, 32);
    put32le(ico, std::uint32_t(images[i].size()));
    put32le(ico, offset);
    offset += std::uint32_t(images[i].size());
  }
  for (const Bytes& image : images) ico.insert(ico.end(), image.begin(), image.end());
  if (!write_file(dir + "/icon.ico", ico)) return fail("cannot write " + dir + "/icon.ico");

  std::string source = window_icon_source(window_icon);
  if (!write_file(argv[3], Bytes(source.begin(), source.end())))
    return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
