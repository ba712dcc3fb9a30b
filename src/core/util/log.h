#pragma once

#include <string_view>

namespace zorv {

// One plain line to the platform log (standard error here). Never pass secrets.
void logLine(std::string_view line);

} // namespace zorv
