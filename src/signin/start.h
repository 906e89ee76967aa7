// Why the start-up hand-off fell back to the start address.
#pragma once
#include <string_view>

namespace velto {

enum class StartFallback { NoRecord, Refused, Offline, Busy, NoVault };

// "no-record", "refused", "offline", "busy", "no-vault".
std::string_view to_text(StartFallback reason);

}  // namespace velto
