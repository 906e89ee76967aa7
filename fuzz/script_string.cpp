// The quoted-string writers, of the init scripts and of the offline page: node, reading the
// literal as strict-mode script, gets back the original text (ill-formed UTF-8 read as the
// WHATWG decoder reads it, U+FFFD per maximal subpart); the offline page's literal holds no
// "<", so it cannot end its script element. One node process answers every input over a pipe.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "main/offline_page.h"
#include "main/script_text.h"
#include "shared_signin/text.h"

extern char** environ;

namespace {

constexpr const char* kReader = R"JS(
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', (line) => {
  const [inHex, litHex] = line.split(' ');
  const want = Buffer.from(inHex, 'hex').toString('utf8');
  const lit = Buffer.from(litHex, 'hex').toString('utf8');
  let got;
  try {
    got = new Function('"use strict"; return ' + lit + ';')();
  } catch (e) {
    process.stdout.write('bad: ' + e.message + '\n');
    return;
  }
  process.stdout.write(got === want ? 'ok\n' : 'bad: got ' + JSON.stringify(got) + '\n');
});
)JS";

FILE* to_node = nullptr;
FILE* from_node = nullptr;

void start_node() {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) fuzz::fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"node", "-e", kReader, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    fuzz::fail("node could not be started");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_node = ::fdopen(in[1], "w");
  from_node = ::fdopen(out[0], "r");
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// node's answer to one line, or nothing when node has gone away.
std::optional<std::string> ask(const std::string& line) {
  if (!to_node) start_node();
  if (std::fputs(line.c_str(), to_node) < 0 || std::fflush(to_node) != 0) return std::nullopt;
  char* answer = nullptr;
  std::size_t cap = 0;
  std::optional<std::string> reply;
  if (::getline(&answer, &cap, from_node) >= 0) reply = answer;
  std::free(answer);
  return reply;
}

}  // namespace

namespace {

void reads_back(std::string_view text, const std::string& literal) {
  std::string line = hex(text) + " " + hex(literal) + "\n";
  auto reply = ask(line);
  if (!reply) {
    // node was ended from outside (its own faults print to the log): once more on a new one.
    std::fclose(to_node);
    std::fclose(from_node);
    to_node = from_node = nullptr;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    reply = ask(line);
  }
  if (!reply) fuzz::fail("node went away");
  FUZZ_CHECK(*reply == "ok\n", literal + " : " + *reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string literal = velto::quote_script_string(text);
  FUZZ_CHECK(shared_signin::is_valid_utf8(literal), literal);
  reads_back(text, literal);
  std::string page_literal = velto::script_string_literal(text);
  FUZZ_CHECK(page_literal.find('<') == std::string::npos, page_literal);
  reads_back(text, page_literal);
  return 0;
}
