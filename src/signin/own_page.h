// The own-page check: a call from the main window's https page of the panel host. The sign-in
// commands need it as much as the gate, so it sits below both.
#pragma once
#include <array>
#include <string_view>

#include "velto/settings.h"
#include "weft/app.h"

namespace velto {

namespace detail {
inline constexpr std::string_view panel_scheme = "https://";
inline constexpr std::string_view panel_path_and_query = "/app/mirel-desk?standalone=1&sv=1.0.0.4";
inline constexpr auto panel_url_chars = [] {
  constexpr std::string_view host = settings::panel_host;
  std::array<char, panel_scheme.size() + host.size() + panel_path_and_query.size() + 1> out{};
  std::size_t at = 0;
  for (std::string_view part : {panel_scheme, host, panel_path_and_query})
    for (char c : part) out[at++] = c;
  return out;
}();
}  // namespace detail

// The panel's start address on the platform's web origin.
inline constexpr std::string_view PANEL_URL{detail::panel_url_chars.data(), detail::panel_url_chars.size() - 1};

// Judged by the page that sent the call, as it stood when the call was admitted: a worker that
// gets to the call later must not take the window's newer page for the sender.
bool is_own_page(const weft::Invoke& call);

}  // namespace velto
