#pragma once

#include <string>

// Locale data the user settings need, kept behind small functions so that the
// shared formatters can take them over.
namespace zorv::locale_data {

// The user's locale as an ICU id ("de_DE"), from LC_ALL, LC_MESSAGES or LANG,
// the first one set; "C", "POSIX" or nothing means en_US.
std::string userLocaleId();

// The currency symbol of a locale's region ("$" for en_US, "€" for de_DE).
// A locale without region takes its likely one. Empty when ICU knows none.
std::string currencySymbol(const std::string& localeId);
inline std::string userCurrencySymbol() { return currencySymbol(userLocaleId()); }

// The short (abbreviated, formatting) name of a weekday, 1 = Sunday … 7 = Saturday.
std::string shortWeekdayName(const std::string& localeId, int weekday);
inline std::string userShortWeekdayName(int weekday) { return shortWeekdayName(userLocaleId(), weekday); }

} // namespace zorv::locale_data
