// The names downloads are saved under.
#include <gtest/gtest.h>

#include <string>

#include "downloads.h"

namespace {

using weft::detail::clean_download_name;

// A name cut to the file systems' 255 bytes keeps the rule for its end: no dot or space
// is left where the cut fell.
TEST(DownloadName, ACutNameEndsWithoutDotOrSpace) {
  const struct {
    std::string suggested, name;
  } cases[] = {
      {std::string(254, 'a') + " " + std::string(50, 'b'), std::string(254, 'a')},
      {std::string(253, 'a') + ". " + std::string(50, 'b'), std::string(253, 'a')},
      {std::string(250, 'a') + " . ." + std::string(50, 'b') + ".pdf", std::string(250, 'a') + ".pdf"},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_download_name(c.suggested), c.name) << c.suggested;
}

}  // namespace
