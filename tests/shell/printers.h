/*
 * Lets GoogleTest show a SettingsValue as compact JSON and a Decimal as its text when an assertion
 * fails.
 */
#pragma once

#include "shell/settings_value.h"

#include <ostream>

namespace zorv {

inline void PrintTo(const SettingsValue& value, std::ostream* os)
{
    *os << value.toJson().dump();
}

inline void PrintTo(const Decimal& value, std::ostream* os)
{
    *os << value.toString();
}

} // namespace zorv
