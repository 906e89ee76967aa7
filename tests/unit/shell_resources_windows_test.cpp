// The executable's resources as Windows reads them: icon group, version block and manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/win_process.h"

namespace {

// Opens the built Windows program as data, without running it, and compares its embedded resources
// with fixed expectations. The icon and manifest tests load the file through a guard that frees it
// when the test ends, and read resource bytes while it is loaded. The version test needs the path
// alone and keeps the version block in a buffer of its own, into which the queried pointers point.
// The path is widened byte by byte, which is exact for ASCII.
std::wstring exe_path() {
  std::string path = wintest::windows_path(std::string(VELTO_BINARY_DIR) + "/src/main/" + VELTO_SHELL_EXE);
  return std::wstring(path.begin(), path.end());
}

struct Module {
  // Loaded with these flags, the file is mapped for resource access: its entry point does not run
  // and its imports are not resolved.
  HMODULE handle = LoadLibraryExW(exe_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle) FreeLibrary(handle);
  }
};

// Returns a copy, so the bytes outlive the module. A resource that is not found gives an empty
// string, which the size checks of the icon test then report.
std::string resource(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language) {
  HRSRC r = FindResourceExW(m, type, name, language);
  if (!r) return {};
  HGLOBAL g = LoadResource(m, r);
  const char* data = static_cast<const char*>(LockResource(g));
  return std::string(data, SizeofResource(m, r));
}

#pragma pack(push, 2)
// One directory entry as stored, 14 bytes long. With natural alignment the DWORD would pad the
// struct to 16 bytes, and the entries after the first would be read from the wrong offsets.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::wstring version_string(const std::vector<char>& block, const wchar_t* key) {
  // The table key is language 0000 followed by code page 04b0, the same pair that the version test
  // expects under Translation.
  std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &len) || !value) return L"<missing>";
  // The length counts characters with the final NUL, which is dropped here. A length of 0 gives an
  // empty text instead of wrapping around.
  return std::wstring(static_cast<const wchar_t*>(value), len ? len - 1 : 0);
}

}  // namespace

TEST(Resources, IconGroupHoldsTheSevenImages) {
  Module m;
  ASSERT_NE(m.handle, nullptr);
  std::string group = resource(m.handle, RT_GROUP_ICON, MAKEINTRESOURCEW(32512), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_GE(group.size(), 6u) << "icon group 32512, language 1033";
  WORD count;
  // The group starts with three WORDs, and the count is the third, at offset 4. Seven entries then
  // make 6 + 7 * 14 = 104 bytes.
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(count, 7);
  ASSERT_EQ(group.size(), 6 + 7 * sizeof(GroupEntry));
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof e);
    // The width has one byte, so 256 does not fit and is stored as 0.
    EXPECT_EQ(e.width ? e.width : 256, sizes[i]);
    EXPECT_EQ(e.bits, 32);
    // The entry's id names the separate resource that holds the image, whose real size must agree
    // with the size stated in the entry.
    std::string image = resource(m.handle, RT_ICON, MAKEINTRESOURCEW(e.id), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_EQ(image.size(), e.bytes) << sizes[i];
    const bool png = image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    EXPECT_EQ(png, sizes[i] == 256) << "only the largest image is a PNG: " << sizes[i];
  }
}

TEST(Resources, VersionBlock) {
  std::wstring path = exe_path();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // The major number is the high word: MAKELONG(0, 1) is 0x00010000, version 1.0, and the zero low
  // half completes 1.0.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileDateMS | fixed->dwFileDateLS, 0u);

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);

  EXPECT_EQ(version_string(block, L"ProductName"), L"Velto-mirel-desk");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Velto-mirel-desk");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"1.0.0");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"1.0.0");
  EXPECT_NE(version_string(block, L"CompanyName"), L"<missing>");
  EXPECT_NE(version_string(block, L"LegalCopyright"), L"<missing>");
}

TEST(Resources, ManifestAsksForCommonControlsSixOnly) {
  Module m;
  ASSERT_NE(m.handle, nullptr);
  HRSRC r = FindResourceW(m.handle, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(r, nullptr);
  std::string text(static_cast<const char*>(LockResource(LoadResource(m.handle, r))), SizeofResource(m.handle, r));
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
  // These two are checked for absence: the manifest must declare neither an execution level nor
  // DPI awareness.
  EXPECT_EQ(text.find("requestedExecutionLevel"), std::string::npos);
  EXPECT_EQ(text.find("dpiAware"), std::string::npos);
}
