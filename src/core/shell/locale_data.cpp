/*
 * Reads locale data from ICU: a locale's currency symbol and its short weekday names, with the
 * user's locale id taken from the shared formatters. Any ICU failure gives an empty string rather
 * than an error.
 */
#include "shell/locale_data.h"

#include "format/model_formatters.h"

#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>


namespace zorv::locale_data {

std::string userLocaleId() { return ModelFormatters::environmentLocaleId(); }

std::string currencySymbol(const std::string& localeId)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(localeId.c_str());
    if (locale.isBogus())
        return {};
    // A locale without a country, such as "de", names no currency. Adding likely subtags supplies
    // the region.
    if (locale.getCountry()[0] == '\0') {
        icu::Locale likely = locale;
        likely.addLikelySubtags(status);
        if (U_SUCCESS(status))
            locale = likely;
        // The status is cleared so that a failed expansion does not make the symbol lookup fail;
        // the original locale is then used.
        status = U_ZERO_ERROR;
    }
    icu::DecimalFormatSymbols symbols(locale, status);
    if (U_FAILURE(status))
        return {};
    std::string out;
    symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol).toUTF8String(out);
    // ICU's generic sign means it found no currency for the region.
    if (out == "\u00A4")
        return {};
    return out;
}

std::string shortWeekdayName(const std::string& localeId, int weekday)
{
    if (weekday < 1 || weekday > 7)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(icu::Locale(localeId.c_str()), status);
    if (U_FAILURE(status))
        return {};
    int32_t count = 0;
    // ICU numbers the array like the calendar, Sunday at 1.
    const icu::UnicodeString* names = symbols.getShortWeekdays(count);
    // count is the length of the array. Index 0 is unused, so the weekday must be below count.
    if (!names || weekday >= count)
        return {};
    std::string out;
    names[weekday].toUTF8String(out);
    return out;
}

} // namespace zorv::locale_data
