// Labels and sizes of the window commands.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velto {

inline constexpr std::string_view DEFAULT_WINDOW_LABEL = "velto-game";
inline constexpr std::string_view DEFAULT_WINDOW_TITLE = "ولتو";

// ASCII letters, digits, "-" and "_" of the label, at most 48 of them; "velto-game" when
// none is left or no label was given.
std::string clean_window_label(const std::optional<std::string>& label);

struct Size {
  double width = 0, height = 0;
};

struct SizeRule {
  double default_width, default_height;
  double min_width, max_width, min_height, max_height;
};

inline constexpr SizeRule RESIZE_RULE{1280, 800, 320, 7680, 240, 4320};
inline constexpr SizeRule NEW_WINDOW_RULE{1280, 800, 480, 7680, 360, 4320};

Size apply_size_rule(const SizeRule& rule, std::optional<double> width, std::optional<double> height);

}  // namespace velto
