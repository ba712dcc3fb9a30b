#pragma once

#include "format/datetime.h"

#include <string>

namespace zorv::reports {

// The instant written with an ICU pattern in the user's locale, in the given zone (an ICU zone
// id; empty: the device's zone).
std::string formatDate(Instant instant, const std::string& pattern, const std::string& zone = "UTC");

} // namespace zorv::reports
