#include "shared_signin/vault.h"

#include "velto/settings.h"

namespace shared_signin {

VaultTarget vault_target() {
  std::string_view domain = velto::settings::platform_domain;
  std::string reversed;
  // "velto.io" -> "io.velto"
  while (!domain.empty()) {
    auto dot = domain.rfind('.');
    std::string_view label = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!reversed.empty()) reversed += '.';
    reversed += label;
    domain = dot == std::string_view::npos ? std::string_view{} : domain.substr(0, dot);
  }
  return VaultTarget{reversed + ".desktop.signin", "shared"};
}

}  // namespace shared_signin
