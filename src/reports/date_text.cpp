/*
 * Writes an instant as text through ICU's SimpleDateFormat, using the user's locale from
 * ModelFormatters and either the given zone or, when that is empty, the device's zone.
 */
#include "reports/date_text.h"

#include "format/model_formatters.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace zorv::reports {

namespace {
constexpr double MillisPerSecond = 1000.0;
}

std::string formatDate(Instant instant, const std::string& pattern, const std::string& zone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(pattern),
                                    icu::Locale(ModelFormatters::localeName().c_str()), status);
    // A pattern ICU rejects gives an empty string instead of throwing.
    if (U_FAILURE(status))
        return {};
    // adoptTimeZone takes ownership of the zone that createTimeZone allocates.
    formatter.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.empty() ? ModelFormatters::timeZoneName() : zone)));
    icu::UnicodeString out;
    // ICU dates are milliseconds since the Unix epoch, so the instant is turned into Unix seconds
    // and scaled.
    formatter.format(unixFromInstant(instant) * MillisPerSecond, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

} // namespace zorv::reports
