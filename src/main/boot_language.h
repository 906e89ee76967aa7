// The language the installation recorded: "fa", "en", "ar" or empty.
#pragma once
#include <string>

#include "weft/context.h"

namespace velto {

std::string read_boot_language(const weft::AppConfig& config);

}  // namespace velto
