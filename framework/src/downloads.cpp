// Downloads that any page starts, a foreign one included. They go into the user's download
// folder only, under a cleaned name that never replaces a file there. The bytes arrive in a hidden
// file of our own beside it and take their final name only once complete, so a failed download
// leaves nothing under that name. (WebKit's own default writes to the suggested name, deletes the
// destination when the write fails, including a file that was there before, and falls back to
// the home folder.)
#include "downloads.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal.h"
#include "utf8.h"

namespace weft::detail {

namespace {

constexpr std::size_t kNameMax = 255;  // bytes, as the file systems allow
constexpr int kMaxCopies = 9999;

bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The longest prefix of `s` of at most `n` bytes that ends on a whole code point.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// "report.pdf" -> {"report", ".pdf"}; a name with no dot after its first character has no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 32) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string error_text(int err) { return std::strerror(err); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct Pending {
  std::string folder;
  std::string name;  // cleaned
  std::string part;  // full path of the hidden file the bytes go to
  bool failed = false;
};

Pending* pending_of(WebKitDownload* download) {
  return static_cast<Pending*>(g_object_get_data(G_OBJECT(download), "weft-download"));
}

void refuse(WebKitDownload* download, const std::string& why) {
  g_printerr("download refused: %s\n", why.c_str());
  webkit_download_cancel(download);
}

// A new empty file of ours beside the final name; nothing existing is touched.
std::expected<std::string, std::string> create_part_file(const std::string& folder, const std::string& name) {
  std::string stem(utf8_prefix(name, 200));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", g_random_int());
    std::string path = (std::filesystem::path(folder) / ("." + stem + "." + tag + ".part")).string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected("cannot create a file in " + folder + ": " + error_text(errno));
  }
  return std::unexpected("cannot create a file in " + folder + ": no free name");
}

// Gives the complete file its name: the first of "name", "stem (1).ext", "stem (2).ext", ...
// that nothing has yet. Never replaces a file.
std::expected<std::string, std::string> publish(const Pending& p) {
  for (int n = 0; n <= kMaxCopies; ++n) {
    std::string path = (std::filesystem::path(p.folder) / download_copy_name(p.name, n)).string();
    if (renameat2(AT_FDCWD, p.part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return path;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected("cannot name " + path + ": " + error_text(errno));
    // A file system without the no-replace rename: a new hard link fails on an existing name too.
    if (link(p.part.c_str(), path.c_str()) == 0) {
      unlink(p.part.c_str());
      return path;
    }
    if (errno == EEXIST) continue;
    return std::unexpected("cannot name " + path + ": " + error_text(errno));
  }
  return std::unexpected("no free name for " + p.name + " in " + p.folder);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = download_folder();
  if (!folder) {
    refuse(download, folder.error());
    return TRUE;
  }
  auto* p = new Pending{*folder, clean_download_name(suggested ? suggested : ""), {}, false};
  auto part = create_part_file(p->folder, p->name);
  if (!part) {
    delete p;
    refuse(download, part.error());
    return TRUE;
  }
  p->part = *part;
  g_object_set_data_full(G_OBJECT(download), "weft-download", p, [](gpointer d) { delete static_cast<Pending*>(d); });
  // The part file is ours and empty: writing over it is what we want.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, p->part.c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (auto* p = pending_of(download)) p->failed = true;
}

// Emitted after "failed" too.
void on_finished(WebKitDownload* download, gpointer) {
  Pending* p = pending_of(download);
  if (!p || p->part.empty()) return;
  if (p->failed) {
    unlink(p->part.c_str());
  } else if (auto done = publish(*p); !done) {
    g_printerr("download failed: %s\n", done.error().c_str());
    unlink(p->part.c_str());
  }
  p->part.clear();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

std::string clean_download_name(std::string_view suggested) {
  std::string out;
  for (char32_t c : decode_utf8(suggested)) {
    if (control(c)) continue;
    if (c == '/' || c == '\\') c = '_';
    if (out.empty() && (c == '.' || c == ' ')) continue;
    append_utf8(out, c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) out = "download";
  if (out.size() > kNameMax) {
    auto [stem, ext] = split_extension(out);
    std::string_view cut = utf8_prefix(stem, kNameMax - ext.size());
    // The cut may fall after a dot or a space; none stays at its end.
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.remove_suffix(1);
    out = std::string(cut) + std::string(ext);
  }
  return out;
}

std::string download_copy_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  auto [stem, ext] = split_extension(name);
  std::string tag = " (" + std::to_string(n) + ")";
  return std::string(utf8_prefix(stem, kNameMax - ext.size() - tag.size())) + tag + std::string(ext);
}

std::expected<std::string, std::string> download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir || !g_path_is_absolute(dir)) return std::unexpected(std::string("no download folder"));
  struct stat folder{}, home{};
  if (stat(dir, &folder) != 0 || !S_ISDIR(folder.st_mode))
    return std::unexpected("no download folder (" + std::string(dir) + " is not a folder)");
  // xdg-user-dirs names the home folder itself when there is no download folder.
  if (stat(g_get_home_dir(), &home) == 0 && same_file(folder, home))
    return std::unexpected(std::string("no download folder (the home folder is not one)"));
  return std::string(dir);
}

void watch_downloads(App::Impl& app) {
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace weft::detail
