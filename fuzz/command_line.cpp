// The Windows command line: any line splits without fault, and arguments quoted one by one
// and joined behind a program name split back into the same arguments.
#include <cstring>

#include "fuzz_check.h"
#include "main/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::u16string line(size / 2, u'\0');
  if (!line.empty()) std::memcpy(line.data(), data, line.size() * 2);
  auto args = velto::split_command_line(line);
  (void)velto::command_line_arguments(line);

  std::u16string again = u"prog";
  for (std::size_t i = 1; i < args.size(); ++i) again += u" " + velto::quote_argument(args[i]);
  auto back = velto::split_command_line(again);
  FUZZ_CHECK(back.size() == std::max<std::size_t>(args.size(), 1), "argument count");
  for (std::size_t i = 1; i < args.size(); ++i)
    FUZZ_CHECK(back[i] == args[i], fuzz::text(reinterpret_cast<const unsigned char*>(args[i].data()), args[i].size() * 2));
  return 0;
}
