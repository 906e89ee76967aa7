// Child processes on Linux: fork and execve with a prepared argument list. Every allocation
// happens before fork, so the child only makes async-signal-safe calls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "main/process.h"

// execve takes the environment explicitly, so this is what hands ours on to the child.
extern char** environ;

namespace velto {

namespace {

// Finds `name` on the search path the way execvp does.
std::expected<std::string, int> resolve_program(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  // A path is returned unchecked; if it is missing or not executable, execve reports that through
  // the report pipe.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    // The size from confstr counts the terminating null, which is dropped below so that it does
    // not become part of the last folder.
    std::size_t n = confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    confstr(_CS_PATH, path.data(), n);
    if (!path.empty() && path.back() == '\0') path.pop_back();
  }
  // Remembers that a file was found but not executable. The search goes on, and EACCES is returned
  // only if no later folder has a usable one.
  int denied = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, as in "/bin::/usr/bin" or after a trailing colon, means the current folder.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(denied ? denied : ENOENT);
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes copying, so no
// descriptor is closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What the child needs, ready before fork.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  // Points into the strings of args and ends with a null, so args must not change once this is
  // filled.
  std::vector<char*> argv;
  // Borrowed numbers; the Fd members below own the descriptors and must outlive the fork.
  int child_fd[3] = {-1, -1, -1};  // -1: inherit
  Fd null_in, null_out;
  Fd out_read, out_write, err_read, err_write;
};

// Fills p with all that exec_child uses, or returns an errno. Whatever was opened before a failure
// is closed when the caller's p goes away.
std::expected<void, int> prepare(const ProcessSpec& spec, Prepared& p) {
  if (spec.argv.empty()) return std::unexpected(EINVAL);
  auto path = resolve_program(spec.argv[0]);
  if (!path) return std::unexpected(path.error());
  p.path = *path;
  p.args = spec.argv;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  auto open_null = [](int flags) -> std::expected<Fd, int> {
    // Close-on-exec covers only this descriptor: the copy that dup2 makes in the child does not
    // carry the flag and stays open.
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
  };
  auto open_pipe = [](Fd& r, Fd& w) -> std::expected<void, int> {
    int fds[2];
    // The flag is set in the same call that makes the pipe, so a fork and exec on another thread
    // cannot carry a write end off and delay the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
    return {};
  };
  // Input has no capture of its own: Capture gives the child /dev/null here, as Null does.
  if (spec.in != Stdio::Inherit) {
    auto fd = open_null(O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    p.null_in = std::move(*fd);
    p.child_fd[0] = p.null_in.fd;
  }
  if (spec.out == Stdio::Null || spec.err == Stdio::Null) {
    auto fd = open_null(O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    p.null_out = std::move(*fd);
  }
  if (spec.out == Stdio::Null) p.child_fd[1] = p.null_out.fd;
  if (spec.err == Stdio::Null) p.child_fd[2] = p.null_out.fd;
  if (spec.out == Stdio::Capture) {
    if (auto r = open_pipe(p.out_read, p.out_write); !r) return r;
    p.child_fd[1] = p.out_write.fd;
  }
  if (spec.err == Stdio::Capture) {
    if (auto r = open_pipe(p.err_read, p.err_write); !r) return r;
    p.child_fd[2] = p.err_write.fd;
  }
  return {};
}

// Runs in a forked child. _exit skips the exit handlers and the stdio buffers copied from the
// parent, which would otherwise be flushed twice. Callers learn the cause from the pipe, not from
// the 127.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  [[maybe_unused]] auto n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// In the child: set up the standard handles and replace the image. Never returns.
[[noreturn]] void exec_child(const Prepared& p, int report_fd) {
  // The signal mask survives execve, so a signal blocked in the calling thread would stay blocked
  // in the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across execve, while a caught one goes back to its default by
  // itself. This makes sure that the child ends on a broken pipe as programs expect.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  for (int i = 0; i < 3; ++i) {
    int fd = p.child_fd[i];
    if (fd < 0) continue;
    // dup2 onto the same number would keep close-on-exec set.
    if (fd == i) {
      int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) report_and_exit(report_fd, errno);
    } else if (::dup2(fd, i) < 0) {
      report_and_exit(report_fd, errno);
    }
  }
  ::execve(p.path.c_str(), p.argv.data(), environ);
  // Reached only when execve failed, since on success it does not return.
  report_and_exit(report_fd, errno);
}

// Reads the start report: nothing when the program started, else its errno.
std::expected<void, int> read_report(Fd& report) {
  // Blocks until each write end is closed or an error arrives. A successful execve closes the
  // child's end, which gives a read of 0 bytes. The caller must close its own write end first, or
  // this waits forever.
  int error = 0;
  ssize_t n;
  do n = ::read(report.fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

pid_t wait_for(pid_t pid, int& status) {
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::string system_error_text(int error_number) {
  char buf[256];
  // This is the GNU form, which may return a fixed string and leave buf untouched, so only the
  // returned pointer is used. Error 2 gives "No such file or directory (os error 2)".
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<ProcessOutput, std::string> run_and_wait(const ProcessSpec& spec) {
  Prepared p;
  if (auto r = prepare(spec, p); !r) return std::unexpected(system_error_text(r.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  Fd report_read(fds[0]), report_write(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error_text(errno));
  if (pid == 0) exec_child(p, report_write.fd);
  // The parent's copies of the write ends go before any read; while they are open, neither the
  // report nor the captured output can reach its end.
  report_write.reset();
  p.out_write.reset();
  p.err_write.reset();

  auto started = read_report(report_read);

  ProcessOutput result;
  // Both pipes are drained together so that a child filling one of them cannot stall.
  std::vector<pollfd> polls;
  if (p.out_read.fd >= 0) polls.push_back({p.out_read.fd, POLLIN, 0});
  if (p.err_read.fd >= 0) polls.push_back({p.err_read.fd, POLLIN, 0});
  // Runs until both pipes are at their end. A descendant that inherited a pipe keeps this waiting
  // even after the child itself has exited.
  while (!polls.empty()) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The index moves on only when the entry stays, since erasing shifts the next one into its
    // place.
    for (std::size_t i = 0; i < polls.size();) {
      if (polls[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n > 0) {
        (polls[i].fd == p.out_read.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        // End of file or a read error: this pipe is finished, and the loop goes on with the other.
        polls.erase(polls.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  int status = 0;
  // The child is reaped before the start error is looked at, so a failed execve leaves no zombie
  // either.
  if (wait_for(pid, status) < 0) return std::unexpected(system_error_text(errno));
  if (!started) return std::unexpected(system_error_text(started.error()));
  // An exit with 3 gives 3; a child killed by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<void, std::string> spawn_detached(const ProcessSpec& spec) {
  ProcessSpec plain = spec;
  // Nobody reads a detached child's output.
  if (plain.out == Stdio::Capture) plain.out = Stdio::Null;
  // With a pipe, the read end would close on return from here, and the child's next write would
  // raise SIGPIPE.
  if (plain.err == Stdio::Capture) plain.err = Stdio::Null;
  Prepared p;
  if (auto r = prepare(plain, p); !r) return std::unexpected(system_error_text(r.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  Fd report_read(fds[0]), report_write(fds[1]);

  // Double fork: the intermediate child exits at once and is reaped here; the program itself
  // becomes a child of init (or of the nearest subreaper), which reaps it.
  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(system_error_text(errno));
  if (middle == 0) {
    pid_t pid = ::fork();
    // A failed second fork travels through the same pipe as a failed execve, so the caller sees
    // one kind of error.
    if (pid < 0) report_and_exit(report_write.fd, errno);
    if (pid == 0) exec_child(p, report_write.fd);
    ::_exit(0);
  }
  report_write.reset();
  int status = 0;
  // Its status is not needed, as failures come through the pipe. The wait is short, because the
  // intermediate child does not wait for the program.
  wait_for(middle, status);
  if (auto started = read_report(report_read); !started) return std::unexpected(system_error_text(started.error()));
  return {};
}

std::expected<std::string, std::string> current_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_error_text(ec.value()));
  // $APPIMAGE names the image only while the running program is the one mounted from it;
  // anywhere else it is just a variable that a parent left in the environment.
  const char* appdir = std::getenv("APPDIR");
  const char* appimage = std::getenv("APPIMAGE");
  if (appdir && *appdir && appimage && *appimage && std::filesystem::is_regular_file(appimage, ec)) {
    // The link in /proc is already resolved, so the mount folder must be too, or a symbolic link
    // in $APPDIR would spoil the comparison.
    auto mount = std::filesystem::weakly_canonical(appdir, ec);
    if (!ec) {
      auto inside = self.lexically_relative(mount);
      // With the mount at /tmp/m, /tmp/m/usr/bin/x gives "usr/bin/x", which is inside. /usr/bin/x
      // gives a path starting with "..", so the program's own path is returned.
      if (!inside.empty() && *inside.begin() != ".." && inside != ".") return std::string(appimage);
    }
  }
  return self.string();
}

}  // namespace velto
