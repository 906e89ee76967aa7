/*
 * Picks the sign-in tool from flags standing anywhere in the arguments; the state flag wins when
 * both are given.
 */
#include <algorithm>

#include "main/start_rules.h"

namespace velto {

std::optional<SigninTool> find_tool_flag(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  if (has("--velto-signin-state")) return SigninTool::State;
  if (has("--velto-signout")) return SigninTool::Signout;
  return std::nullopt;
}

}  // namespace velto
