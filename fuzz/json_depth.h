// The nesting depth of a JSON value, found without recursion (a fuzz input may nest deeper
// than a stack allows).
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

// 0 for a scalar, 1 for a flat array or object, and so on.
inline std::size_t depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace fuzz
