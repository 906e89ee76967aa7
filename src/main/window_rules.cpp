#include "main/window_rules.h"

#include <algorithm>

namespace velto {

std::string clean_window_label(const std::optional<std::string>& label) {
  std::string kept;
  for (char c : label.value_or(std::string(DEFAULT_WINDOW_LABEL))) {
    if (kept.size() == 48) break;
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (allowed) kept += c;
  }
  if (kept.empty()) return std::string(DEFAULT_WINDOW_LABEL);
  return kept;
}

Size apply_size_rule(const SizeRule& rule, std::optional<double> width, std::optional<double> height) {
  auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
  return {clamp(width.value_or(rule.default_width), rule.min_width, rule.max_width),
          clamp(height.value_or(rule.default_height), rule.min_height, rule.max_height)};
}

}  // namespace velto
