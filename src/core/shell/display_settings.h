#pragma once

namespace zorv {

// Points the shared formatters at the effective user settings (currency symbol, mileage unit,
// time as decimals), read from UserSettings::instance() at each call.
void installUserDisplaySettings();

} // namespace zorv
