// The speech program.
#pragma once
#include <optional>
#include <string>

namespace velto {

// "spd-say" when "which" finds it; looked up afresh on every call.
std::optional<std::string> find_speech_engine();

}  // namespace velto
