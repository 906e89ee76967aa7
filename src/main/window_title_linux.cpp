#include "main/start_rules.h"

namespace velto {

std::string window_title() { return title_for_locale(messages_locale()); }

}  // namespace velto
