// The embedded stub page and the default window icon.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "config/context.h"

namespace {

// A file that cannot be opened records a failure but does not stop the test; the caller gets an
// empty vector, so callers check the size or use at() before relying on the bytes.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StubPage, LookupAnswersTheUnpackedFile) {
  const weft::AssetTable table = velto::build_asset_table();
  const auto page = read_file(VELTO_SOURCE_DIR "/config/dist-stub/index.html");
  ASSERT_EQ(table.assets.size(), 1u);
  ASSERT_TRUE(table.assets.contains("/index.html"));
  EXPECT_LT(table.assets.at("/index.html").size(), page.size());  // stored packed

  // Twice: nothing about the first lookup may be kept or spent.
  for (int i = 0; i < 2; ++i) {
    auto found = weft::asset_lookup(table, "/index.html");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, page);
  }
  // Keys must match exactly: the list tries a missing leading slash, a shortened name, the bare
  // root, an empty key and other letter case, and none may fall back to the page.
  for (const char* key : {"/favicon.ico", "index.html", "/index.htm", "/", "", "/INDEX.HTML"})
    EXPECT_FALSE(weft::asset_lookup(table, key).has_value()) << key;
  EXPECT_TRUE(table.global_script_hashes.empty());
  EXPECT_TRUE(table.page_script_hashes.empty());
}

TEST(StubPage, IsThePlainPlaceholder) {
  const auto bytes = read_file(VELTO_SOURCE_DIR "/config/dist-stub/index.html");
  const std::string page(bytes.begin(), bytes.end());
  ASSERT_TRUE(page.ends_with("\n"));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < page.size();) {
    // The final newline asserted above means find always succeeds. Without it, npos + 1 would wrap
    // to 0 and the loop would start over without end.
    std::size_t end = page.find('\n', start);
    lines.push_back(page.substr(start, end - start));
    start = end + 1;
  }
  // The nine lines are the doctype, a comment running from index 1 to index 7, and the empty body;
  // there is no script, in keeping with the empty hash lists in the test above.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_TRUE(lines[1].starts_with("<!--"));
  EXPECT_TRUE(lines[7].ends_with("-->"));
  EXPECT_EQ(lines[8], "<html><body></body></html>");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find('\r'), std::string::npos);
}

// Packs `text` with the brotli tool, as the build packs the stub page.
std::vector<std::uint8_t> pack(const std::string& text) {
  const std::string path = ::testing::TempDir() + "config_assets_pack.txt";
  {
    // The inner block closes the stream, and so flushes the text, before the tool opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<std::uint8_t> packed;
  // `-c` sends the packed stream to standard output, which the pipe reads. The quotes keep a
  // temporary directory with spaces as one argument.
  FILE* pipe = popen(("brotli -c -q 5 -w 22 '" + path + "'").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return packed;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) packed.insert(packed.end(), buf, buf + n);
  // pclose gives the command's exit status, so a brotli tool that is absent or fails shows up here
  // rather than as a puzzling lookup failure later.
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(path.c_str());
  return packed;
}

// A damaged entry answers nothing rather than part of a page.
TEST(AssetLookup, DamagedStreamsAnswerNothing) {
  std::string text;  // more than one output chunk of the decoder
  // Gives "0 7919 5831 3743 ...", about 98,000 characters in scattered order, so the text does not
  // shrink to almost nothing. The largest product is near 158 million, well within int.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ' ';
  const auto good = pack(text);
  auto truncated = good;
  // Half of the stream may still decode to a good first part, which the lookup must not hand out.
  truncated.resize(good.size() / 2);
  auto trailing = good;
  // Here the stream itself is complete; the one byte after it must still make the lookup fail.
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};

  weft::AssetTable table;
  table.assets = {{"/good", good}, {"/truncated", truncated}, {"/trailing", trailing},
                  {"/garbage", garbage}, {"/empty", {}}};
  // The intact entry goes first: it shows that packing and lookup work, so the failures below come
  // from the damage. "/empty" must answer nothing, not an empty page.
  auto found = weft::asset_lookup(table, "/good");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->begin(), found->end()), text);
  for (const char* key : {"/truncated", "/trailing", "/garbage", "/empty"})
    EXPECT_FALSE(weft::asset_lookup(table, key).has_value()) << key;
}

// at() throws on a file that is too short, which fails the test instead of reading past the end.
// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. Bytes 28 00 00 00 give 40.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b.at(at)) | std::uint32_t(b.at(at + 1)) << 8 | std::uint32_t(b.at(at + 2)) << 16 |
         std::uint32_t(b.at(at + 3)) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint16_t(b.at(at) | b.at(at + 1) << 8);
}

// The window icon is the icon file's 16 x 16 image (32-bit, bottom-up BGRA) as top-down RGBA.
TEST(WindowIcon, EqualsTheIconFilesSmallestImage) {
  const weft::WindowIcon icon = velto::default_window_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_NE(icon.rgba, nullptr);
  // 1024 bytes are 16 x 16 pixels of four bytes each.
  const std::vector<std::uint8_t> rgba(icon.rgba, icon.rgba + 1024);

  const auto ico = read_file(VELTO_BINARY_DIR "/desktop-icons/icon.ico");
  // The icon file's header is three 16-bit words: zero, type 1 for icons, and the number of
  // images.
  ASSERT_EQ(le16(ico, 0), 0);
  ASSERT_EQ(le16(ico, 2), 1);
  const std::uint16_t count = le16(ico, 4);
  std::vector<int> sizes;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Directory entries are 16 bytes each and follow the 6-byte header, so the second one starts
    // at 22.
    const std::size_t entry = 6 + 16 * i;
    // The width is a single byte, which cannot hold 256; the format writes 0 for it.
    const int size = ico.at(entry) == 0 ? 256 : ico.at(entry);
    sizes.push_back(size);
    // Bytes 12 to 15 of an entry hold the image's position in the file. Without a 16-pixel image
    // the offset stays 0, which the assertion below catches.
    if (size == 16) offset = le32(ico, entry + 12);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  ASSERT_NE(offset, 0u);
  ASSERT_EQ(le32(ico, offset), 40u);        // bitmap info header
  ASSERT_EQ(le32(ico, offset + 4), 16u);    // width
  ASSERT_EQ(le32(ico, offset + 8), 32u);    // height, doubled for the mask
  ASSERT_EQ(le16(ico, offset + 14), 32);    // bits per pixel
  std::vector<std::uint8_t> converted;
  // The file stores the bottom row first, so y runs down from 15 to yield the top row first. The
  // first pixel is read at offset + 40 + 15 * 16 * 4, that is offset + 1000, and its blue and red
  // bytes change places.
  for (int y = 15; y >= 0; --y)
    for (int x = 0; x < 16; ++x) {
      const std::size_t p = offset + 40 + (std::size_t(y) * 16 + x) * 4;
      converted.insert(converted.end(), {ico.at(p + 2), ico.at(p + 1), ico.at(p), ico.at(p + 3)});
    }
  EXPECT_EQ(converted, rgba);

  // Rounded tile: the outermost corner pixels are clear, their neighbours partly covered,
  // the middle opaque.
  auto alpha = [&](int x, int y) { return rgba[(std::size_t(y) * 16 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    // The neighbour is one step inward on the same row: 1 for the left corners, 14 for the right
    // ones.
    const int nx = x == 0 ? 1 : 14;
    EXPECT_GT(alpha(nx, y), 0);
    EXPECT_LT(alpha(nx, y), 255);
  }
  EXPECT_EQ(alpha(8, 8), 255);
  // The middle of the top row is opaque as well, so the tile reaches the image's edge without a
  // margin.
  EXPECT_EQ(alpha(8, 0), 255);
}

TEST(BundleIcons, ArePngsOfTheirSizes) {
  const std::pair<const char*, std::uint32_t> files[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
  for (auto [name, size] : files) {
    SCOPED_TRACE(name);
    const auto png = read_file(std::string(VELTO_BINARY_DIR "/desktop-icons/") + name);
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes. This must stay a fatal check,
    // because the reads below use unchecked indices up to 25.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    // PNG stores numbers with the highest byte first, unlike the icon file read by le32.
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
             std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    // Width is at 16 and height at 20; both must equal the size, as the icons are square.
    EXPECT_EQ(be32(16), size);
    EXPECT_EQ(be32(20), size);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
  }
}

}  // namespace
