/*
 * Locale- and time-zone-aware display formatting and parsing of dates, hours, amounts, percentages
 * and weekday names on top of ICU, plus locale-free server forms. A process-wide Environment holds
 * the settings provider, the translator and any pinned locale or zone, all under one mutex.
 * formatters() lazily builds one shared Formatters bundle from those values and hands out a
 * shared_ptr, so the testing setters can drop it and the next call rebuilds. Every ICU formatter
 * and calendar in the bundle sits in a Guarded wrapper, so each one is used by one thread at a
 * time. Decimals travel to and from ICU as digit text, not doubles.
 */
#include "format/model_formatters.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace zorv {

namespace {

// ICU formatters and calendars keep mutable state inside their format and parse
// calls, so each shared one is used by one thread at a time.
template <class T>
class Guarded {
public:
    // Takes ownership of p. get() skips the lock, so it is only called inside the Formatters
    // constructor, before the object is shared.
    void reset(T* p) { p_.reset(p); }
    T* get() const { return p_.get(); }
    template <class Fn>
    auto with(Fn&& fn) const
    {
        // The lock is held for all of fn, including the UTF-8 conversion. fn must not call with()
        // on the same object again, because std::mutex is not recursive and that would deadlock.
        std::lock_guard lock(mutex_);
        return fn(*p_);
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<T> p_;
};

// Instant counts seconds from a reference date that lies ReferenceDateOffset seconds from the Unix
// epoch. ICU's UDate counts milliseconds since the Unix epoch, hence the shift and the factor of
// 1000.
UDate toUDate(Instant t) { return (t + ReferenceDateOffset) * 1000.0; }
Instant fromUDate(UDate d) { return d / 1000.0 - ReferenceDateOffset; }

// Converts ICU's UTF-16 strings to UTF-8; ustr below goes the other way.
std::string utf8(const icu::UnicodeString& s)
{
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::UnicodeString ustr(std::string_view s)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

// Takes the first non-empty variable in POSIX precedence order. For example, LC_ALL unset and
// LANG="fr_CA.UTF-8" gives "fr_CA".
std::string environmentLocale()
{
    std::string value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    // "de_DE.UTF-8@euro" -> "de_DE"
    value = value.substr(0, value.find_first_of(".@"));
    // Unset, C and POSIX have no language of their own, so they map to en_US.
    if (value.empty() || value == "C" || value == "POSIX")
        return "en_US";
    return value;
}

// The caller owns the returned zone. A pinned ID wins over TZ. An ID that ICU does not know falls
// back to ICU's default zone.
icu::TimeZone* deviceZoneFor(const std::optional<std::string>& pinned)
{
    std::string id;
    if (pinned) {
        id = *pinned;
    } else if (const char* tz = std::getenv("TZ"); tz && *tz) {
        id = tz;
        // TZ may be written ":Area/City"; the colon is not part of the ID.
        if (id.front() == ':')
            id.erase(0, 1);
        // A path such as ".../zoneinfo/Area/City" keeps only what follows "zoneinfo/", which is 9
        // characters long.
        if (const auto at = id.find("zoneinfo/"); at != std::string::npos)
            id.erase(0, at + 9);
    }
    if (!id.empty()) {
        icu::TimeZone* zone = icu::TimeZone::createTimeZone(ustr(id));
        // createTimeZone returns the unknown zone, not null, for an unrecognised ID, so the result
        // is compared against it.
        if (*zone != icu::TimeZone::getUnknown())
            return zone;
        delete zone;
    }
    return icu::TimeZone::createDefault();
}

// Both calendars are guarded by one lock, so sameDayMidnight can read one and write the other in a
// single critical section.
struct Calendars {
    std::unique_ptr<icu::Calendar> local; // user's calendar, device zone
    std::unique_ptr<icu::Calendar> utc;   // user's calendar, UTC
};

// Built once in the constructor. After that, locale, zoneName and the weekday arrays are only read
// and need no lock; every ICU object is reached through Guarded::with.
struct Formatters {
    icu::Locale locale;
    std::string zoneName;

    // Formatters given day instants use UTC, so the shown calendar day does not move with the
    // device zone. detailledLocal, dateTime, localTime and localStartEnd show wall-clock values in
    // the device zone.
    Guarded<icu::DateFormat> display;
    Guarded<icu::DateFormat> displayShort;
    Guarded<icu::DateFormat> detailled;
    Guarded<icu::DateFormat> detailledLocal;
    Guarded<icu::DateFormat> shortInput;
    Guarded<icu::DateFormat> dateTime;
    Guarded<icu::DateFormat> notificationTime;
    Guarded<icu::DateFormat> localTime;
    Guarded<icu::DateFormat> localStartEnd;
    Guarded<icu::NumberFormat> decimal;
    Guarded<icu::NumberFormat> scanner;
    Guarded<icu::NumberFormat> percent;
    Guarded<icu::NumberFormat> currency;
    Guarded<Calendars> calendars;
    // Index 0 is Sunday, because ICU's symbol arrays are indexed by UCAL_SUNDAY = 1 through
    // UCAL_SATURDAY = 7.
    std::array<std::string, 7> shortWeekdays;
    std::array<std::string, 7> weekdays;

    // One currency formatter per symbol the user has chosen, each built once.
    std::mutex currencyMutex;
    // Entries are never erased, so the references that currencyFor returns stay valid for the life
    // of this Formatters.
    std::map<std::string, std::unique_ptr<Guarded<icu::NumberFormat>>> currencyBySymbol;

    // Example: "de" has no country. addLikelySubtags gives "de_Latn_DE", and only the language and
    // country are kept, giving "de_DE".
    Formatters(const std::string& localeId, const std::optional<std::string>& pinnedZone)
        : locale(localeId.c_str())
    {
        if (*locale.getCountry() == '\0') {
            // A bare language ("de") has no currency; take its most likely country.
            icu::Locale likely(locale);
            UErrorCode likelyStatus = U_ZERO_ERROR;
            likely.addLikelySubtags(likelyStatus);
            if (U_SUCCESS(likelyStatus) && *likely.getCountry() != '\0')
                locale = icu::Locale(locale.getLanguage(), likely.getCountry());
        }
        std::unique_ptr<icu::TimeZone> zone(deviceZoneFor(pinnedZone));
        icu::UnicodeString zoneId;
        // Taken from the resolved zone, so it names the fallback default zone when the pinned or
        // TZ value was unknown.
        zoneName = utf8(zone->getID(zoneId));
        std::unique_ptr<icu::TimeZone> utcZone(icu::TimeZone::getGMT()->clone());

        // Returns a new formatter that the Guarded reset then owns. setTimeZone keeps its own copy
        // of tz, so the local zone objects can die at the end of the constructor.
        auto date = [&](icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle,
                        const icu::TimeZone& tz) {
            icu::DateFormat* f = icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale);
            f->setTimeZone(tz);
            return f;
        };
        using DF = icu::DateFormat;
        display.reset(date(DF::kMedium, DF::kNone, *utcZone));
        displayShort.reset(date(DF::kShort, DF::kNone, *utcZone));
        detailled.reset(date(DF::kFull, DF::kNone, *utcZone));
        detailledLocal.reset(date(DF::kFull, DF::kNone, *zone));
        shortInput.reset(date(DF::kShort, DF::kNone, *utcZone));
        // Lenient parsing lets typed dates with loose field values still be read.
        shortInput.get()->setLenient(true);
        // The relative date style can print words such as "Today" for nearby days instead of a
        // numeric date.
        dateTime.reset(date(DF::kShortRelative, DF::kShort, *zone));
        notificationTime.reset(date(DF::kNone, DF::kShort, *utcZone));
        localTime.reset(date(DF::kNone, DF::kShort, *zone));

        UErrorCode status = U_ZERO_ERROR;
        // A fixed 24-hour pattern in every locale, e.g. 9:05 or 17:30, shown in the device zone.
        auto* hm = new icu::SimpleDateFormat(icu::UnicodeString(u"H:mm"), locale, status);
        hm->setTimeZone(*zone);
        localStartEnd.reset(hm);

        status = U_ZERO_ERROR;
        decimal.reset(icu::NumberFormat::createInstance(locale, UNUM_DECIMAL, status));
        // ICU's half-up mode rounds ties away from zero, which matches Decimal::rounded.
        decimal.get()->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
        // Typed numbers are read up to the first character that is not part of a
        // plain number; a group separator ends the number ("1.75" in German is 1,
        // not 175).
        scanner.reset(decimal.get()->clone());
        scanner.get()->setGroupingUsed(false);
        status = U_ZERO_ERROR;
        currency.reset(icu::NumberFormat::createInstance(locale, UNUM_CURRENCY, status));
        currency.get()->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
        status = U_ZERO_ERROR;
        // Up to two fraction digits, with the locale's separators. The % suffix makes ICU multiply
        // by 100, which is why percentageForDisplay divides by 100 first.
        auto* pct = new icu::DecimalFormat(icu::UnicodeString(u"0.##%;-0.##%"),
                                           new icu::DecimalFormatSymbols(locale, status), status);
        pct->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
        percent.reset(pct);

        auto* cals = new Calendars;
        status = U_ZERO_ERROR;
        // createInstance adopts the zone pointer it is given, so each calendar gets its own clone.
        cals->local.reset(icu::Calendar::createInstance(zone->clone(), locale, status));
        status = U_ZERO_ERROR;
        cals->utc.reset(icu::Calendar::createInstance(utcZone->clone(), locale, status));
        calendars.reset(cals);

        // The weekday names come from the reminder-time formatter's symbols.
        if (auto* sdf = dynamic_cast<icu::SimpleDateFormat*>(notificationTime.get())) {
            const icu::DateFormatSymbols* symbols = sdf->getDateFormatSymbols();
            std::int32_t count = 0;
            const icu::UnicodeString* shortNames = symbols->getShortWeekdays(count);
            for (int i = 1; i < count && i <= 7; ++i)
                shortWeekdays[i - 1] = utf8(shortNames[i]);
            const icu::UnicodeString* names = symbols->getWeekdays(count);
            for (int i = 1; i < count && i <= 7; ++i)
                weekdays[i - 1] = utf8(names[i]);
        }
    }

    // Clones the locale currency formatter under the base formatter's lock and swaps in the chosen
    // symbol. Lock order is currencyMutex, then currency's mutex. The returned object is then
    // formatted through its own lock after currencyMutex is released.
    Guarded<icu::NumberFormat>& currencyFor(const std::string& symbol)
    {
        std::lock_guard lock(currencyMutex);
        auto& slot = currencyBySymbol[symbol];
        if (!slot) {
            slot = std::make_unique<Guarded<icu::NumberFormat>>();
            icu::NumberFormat* f = currency.with([](icu::NumberFormat& base) { return base.clone(); });
            if (auto* df = dynamic_cast<icu::DecimalFormat*>(f)) {
                icu::DecimalFormatSymbols symbols(*df->getDecimalFormatSymbols());
                symbols.setSymbol(icu::DecimalFormatSymbols::kCurrencySymbol, ustr(symbol));
                df->setDecimalFormatSymbols(symbols);
            }
            slot->reset(f);
        }
        return *slot;
    }
};

struct Environment {
    std::mutex mutex;
    std::shared_ptr<Formatters> formatters;
    std::optional<std::string> pinnedLocale;
    std::optional<std::string> pinnedZone;
    ModelFormatters::DisplaySettingsProvider settingsProvider;
    ModelFormatters::Translator translator;
};

// A function-local static, so initialisation happens once and is thread-safe under C++11 rules.
Environment& environment()
{
    static Environment env;
    return env;
}

// The bundle is built while env.mutex is held, so concurrent first calls build it once. Callers
// holding the shared_ptr keep an old bundle alive even after a testing setter resets it.
std::shared_ptr<Formatters> formatters()
{
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    if (!env.formatters)
        env.formatters = std::make_shared<Formatters>(env.pinnedLocale.value_or(environmentLocale()), env.pinnedZone);
    return env.formatters;
}

// Removes the blanks (plain, no-break and narrow no-break spaces) that a pattern puts between
// the number and a currency symbol, at either end.
std::string trimSpaces(std::string text)
{
    static const char* const blanks[] = {"\u202F", "\u00A0", " "};
    for (bool again = true; again;) {
        again = false;
        for (const char* b : blanks) {
            const std::string_view blank(b);
            if (text.size() >= blank.size() && text.compare(0, blank.size(), blank) == 0) {
                text.erase(0, blank.size());
                again = true;
            }
            if (text.size() >= blank.size() && text.compare(text.size() - blank.size(), blank.size(), blank) == 0) {
                text.erase(text.size() - blank.size());
                again = true;
            }
        }
    }
    return text;
}

// The translator is copied under the lock and called after it is released, so a translator that
// touches the environment cannot deadlock.
std::string translate(const std::string& text)
{
    ModelFormatters::Translator t;
    {
        Environment& env = environment();
        std::lock_guard lock(env.mutex);
        t = env.translator;
    }
    return t ? t(text) : text;
}

std::string formatDate(const Guarded<icu::DateFormat>& f, Instant instant)
{
    return f.with([&](icu::DateFormat& df) {
        icu::UnicodeString out;
        df.format(toUDate(instant), out);
        return utf8(out);
    });
}

// NaN is formatted as ICU's double NaN, so it shows the locale's NaN symbol. Other values go to
// ICU as Decimal::toString text. If ICU rejects that text, the code falls back to the double,
// which can round beyond about 17 digits.
std::string formatNumber(const Guarded<icu::NumberFormat>& f, const Decimal& value)
{
    return f.with([&](icu::NumberFormat& nf) {
        icu::UnicodeString out;
        if (value.isNaN()) {
            nf.format(std::numeric_limits<double>::quiet_NaN(), out);
            return utf8(out);
        }
        // Exact digits: the decimal goes to ICU as text, never through a double.
        const std::string text = value.toString();
        UErrorCode status = U_ZERO_ERROR;
        icu::Formattable number(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
        icu::FieldPosition pos;
        if (U_SUCCESS(status))
            nf.format(number, out, pos, status);
        if (U_FAILURE(status)) {
            // Clears any partial output before the double fallback writes again.
            out.remove();
            nf.format(value.toDouble(), out);
        }
        return utf8(out);
    });
}

std::string formatNumber(const Guarded<icu::NumberFormat>& f, double value)
{
    return f.with([&](icu::NumberFormat& nf) {
        icu::UnicodeString out;
        nf.format(value, out);
        return utf8(out);
    });
}

// Reads the parsed value back as ICU's decimal digit string and converts it through
// Decimal::fromString. A failure or a NaN result gives nullopt.
std::optional<Decimal> decimalOf(icu::Formattable& result)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece digits = result.getDecimalNumber(status);
    if (U_FAILURE(status))
        return std::nullopt;
    auto d = Decimal::fromString(std::string_view(digits.data(), static_cast<std::size_t>(digits.size())));
    if (!d || d->isNaN())
        return std::nullopt;
    return d;
}

// Leading white space, an optional sign and the digits that follow, as C's atoi
// would read them but clamped instead of overflowing; no digits reads as 0.
std::int64_t leadingInteger(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    std::int64_t v = 0;
    // Clamping at the int32 maximum on every step keeps v * 10 far from int64 overflow. Examples:
    // " -12abc" gives -12; "99999999999" gives 2147483647.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        v = std::min<std::int64_t>(v * 10 + (s[i] - '0'), std::numeric_limits<std::int32_t>::max());
    return negative ? -v : v;
}

// Pads to at least two characters: 5 gives "05", and 123 stays "123". Callers pass non-negative
// values.
std::string twoDigits(std::int64_t v)
{
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

} // namespace

// --- Environment and settings -----------------------------------------------------

void ModelFormatters::setDisplaySettingsProvider(DisplaySettingsProvider provider)
{
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    env.settingsProvider = std::move(provider);
}

// The provider is copied under the lock and called outside it. With no provider set, default
// DisplaySettings are returned.
DisplaySettings ModelFormatters::displaySettings()
{
    DisplaySettingsProvider provider;
    {
        Environment& env = environment();
        std::lock_guard lock(env.mutex);
        provider = env.settingsProvider;
    }
    return provider ? provider() : DisplaySettings{};
}

std::string ModelFormatters::localized(const std::string& englishText) { return translate(englishText); }

void ModelFormatters::setTranslator(Translator translator)
{
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    env.translator = std::move(translator);
}

// Dropping the bundle makes the next formatters() call rebuild with the pinned value. nullopt goes
// back to reading the environment.
void ModelFormatters::setLocaleForTesting(std::optional<std::string> localeId)
{
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    env.pinnedLocale = std::move(localeId);
    env.formatters.reset();
}

void ModelFormatters::setTimeZoneForTesting(std::optional<std::string> zoneId)
{
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    env.pinnedZone = std::move(zoneId);
    env.formatters.reset();
}

std::string ModelFormatters::localeName() { return formatters()->locale.getName(); }

std::string ModelFormatters::environmentLocaleId() { return environmentLocale(); }
std::string ModelFormatters::timeZoneName() { return formatters()->zoneName; }

// --- Fixed forms ------------------------------------------------------------------

std::string ModelFormatters::utcTimestampString(Instant instant) { return zorv::utcTimestampString(instant); }

std::optional<Instant> ModelFormatters::parseUtcTimestamp(std::string_view text)
{
    return parseUtcTimestampString(text);
}

std::string ModelFormatters::serverDateString(Instant utcDate) { return utcDayString(utcDate); }
std::optional<Instant> ModelFormatters::parseServerDate(std::string_view text) { return parseUtcDayString(text); }
std::string ModelFormatters::sortingDateString(Instant utcDate) { return utcDayString(utcDate); }
// Locale-free text such as "12.5" or "-0.003", which parseServerDecimal reads back through
// Decimal::fromString.
std::string ModelFormatters::serverDecimalString(const Decimal& value) { return value.toString(); }

std::optional<Decimal> ModelFormatters::parseServerDecimal(std::string_view text)
{
    return Decimal::fromString(text);
}

// --- Display ----------------------------------------------------------------------

std::string ModelFormatters::dateForDisplay(Instant utcDate) { return formatDate(formatters()->display, utcDate); }
// Formatted in UTC, so the shown date is the instant's UTC calendar day whatever the device zone.
std::string ModelFormatters::shortDateForDisplay(Instant utcDate)
{
    return formatDate(formatters()->displayShort, utcDate);
}
std::string ModelFormatters::dateForDetailledDisplay(Instant utcDate)
{
    return formatDate(formatters()->detailled, utcDate);
}
std::string ModelFormatters::localDateForDetailledDisplay(Instant date)
{
    // Unlike the detailled form above, this one is formatted in the device zone.
    return formatDate(formatters()->detailledLocal, date);
}
std::string ModelFormatters::dateTimeForDisplay(Instant instant) { return formatDate(formatters()->dateTime, instant); }
std::string ModelFormatters::notificationTimeForDisplay(Instant instant)
{
    return formatDate(formatters()->notificationTime, instant);
}
std::string ModelFormatters::localTimeForDisplay(Instant instant)
{
    return formatDate(formatters()->localTime, instant);
}
std::string ModelFormatters::localStartEndTimeString(Instant instant)
{
    return formatDate(formatters()->localStartEnd, instant);
}

// Rounds to whole minutes first, then splits with C++ truncating division, so both parts share the
// sign. 1.75 gives 105 minutes, i.e. {1, 45}. -0.5 gives {0, -30}. 2.9999 gives 179.994, which
// rounds to 180, i.e. {3, 0}. Non-finite values or more than 9e15 minutes give {0, 0}, which keeps
// llround in range.
ModelFormatters::HoursAndMinutes ModelFormatters::splitHoursAndMinutes(double hours)
{
    const double minutes = hours * 60.0;
    if (!std::isfinite(minutes) || std::fabs(minutes) > 9.0e15)
        return {0, 0};
    const std::int64_t total = std::llround(minutes);
    return {total / 60, total % 60};
}

std::string ModelFormatters::hoursForDisplay(std::optional<double> hours)
{
    return hoursForDisplay(hours, displaySettings().showTimeAsDecimals);
}

std::string ModelFormatters::hoursForDisplay(std::optional<double> hours, bool showTimeAsDecimals)
{
    const double value = hours.value_or(0.0);
    if (showTimeAsDecimals)
        return formatNumber(formatters()->decimal, value);
    const HoursAndMinutes hm = splitHoursAndMinutes(value);
    // Minutes are checked as well because hours can be 0: -0.5 gives "-0:30".
    const bool negative = hm.hours < 0 || hm.minutes < 0;
    // Example: 1.75 is shown as "1:45".
    return (negative ? "-" : "") + std::to_string(std::llabs(hm.hours)) + ":" + twoDigits(std::llabs(hm.minutes));
}

std::string ModelFormatters::amountForDisplay(const std::optional<Decimal>& amount)
{
    return amountForDisplay(amount, displaySettings().currencySymbol);
}

// With no symbol, the locale's own currency formatter is used. With a symbol, a per-symbol
// formatter is used. An empty symbol can leave blanks where the symbol stood, so those are
// trimmed.
std::string ModelFormatters::amountForDisplay(const std::optional<Decimal>& amount,
                                              const std::optional<std::string>& currencySymbol)
{
    const auto f = formatters();
    const Decimal value = amount.value_or(Decimal());
    if (!currencySymbol)
        return formatNumber(f->currency, value);
    std::string text = formatNumber(f->currencyFor(*currencySymbol), value);
    if (currencySymbol->empty())
        text = trimSpaces(text);
    return text;
}

std::string ModelFormatters::mileageQuantityForDisplay(const std::optional<Decimal>& quantity)
{
    return mileageQuantityForDisplay(quantity, displaySettings().mileageUnit);
}

std::string ModelFormatters::mileageQuantityForDisplay(const std::optional<Decimal>& quantity, const std::string& unit)
{
    return formatNumber(formatters()->decimal, quantity.value_or(Decimal())) + " " + unit;
}

std::string ModelFormatters::percentageForDisplay(const std::optional<Decimal>& percent)
{
    const auto f = formatters();
    // A missing, zero or NaN value all show zero percent.
    if (!percent || percent->isZero() || percent->isNaN())
        return formatNumber(f->percent, Decimal());
    // Example: 12.5 becomes 0.125, which the % pattern prints as "12.5%" in en_US.
    return formatNumber(f->percent, *percent / Decimal(100));
}

std::string ModelFormatters::decimalForDisplay(const Decimal& value)
{
    return formatNumber(formatters()->decimal, value);
}

std::string ModelFormatters::decimalForDisplay(double value) { return formatNumber(formatters()->decimal, value); }

std::string ModelFormatters::projectTask(const std::string& projectName, const std::optional<std::string>& taskName)
{
    if (!taskName)
        return projectName;
    return projectName + " \u2192 " + *taskName;
}

// Only the first "%d" in the translated text is replaced. 0 gives "0 entries". A translation
// without "%d" is returned as it is.
std::string ModelFormatters::entriesCountForDisplay(std::uint64_t count)
{
    if (count == 1)
        return translate("1 entry");
    std::string text = translate("%d entries");
    if (const auto at = text.find("%d"); at != std::string::npos)
        text.replace(at, 2, std::to_string(count));
    return text;
}

std::string ModelFormatters::shortWeekdayName(int weekday)
{
    // Weekday 1 is Sunday and 7 is Saturday; anything else gives an empty string.
    if (weekday < 1 || weekday > 7)
        return {};
    return formatters()->shortWeekdays[static_cast<std::size_t>(weekday - 1)];
}

std::string ModelFormatters::weekdayName(int weekday)
{
    if (weekday < 1 || weekday > 7)
        return {};
    return formatters()->weekdays[static_cast<std::size_t>(weekday - 1)];
}

std::array<std::string, 7> ModelFormatters::shortWeekdaySymbols() { return formatters()->shortWeekdays; }

// --- Times of day and instants ----------------------------------------------------

std::optional<Instant> ModelFormatters::dateForStartEndTimeHours(float hours)
{
    // Written as a negated >= so that NaN, which compares false, is rejected along with negatives.
    if (!(hours >= 0.0f))
        return std::nullopt;
    HoursAndMinutes hm = splitHoursAndMinutes(static_cast<double>(hours));
    // Only one day is taken off: 25.5 hours becomes 1:30, while exactly 24 is kept.
    if (hm.hours > 24)
        hm.hours -= 24;
    // Hours can reach about 1.5e14 after the 9e15-minute limit, which does not fit the int32 that
    // Calendar::set takes.
    const bool formable = hm.hours <= std::numeric_limits<std::int32_t>::max();
    // The result is that wall time on the calendar's first day of 1970 in the device zone, so
    // localStartEnd shows it back. Example: 8.25 shows as 8:15.
    return formatters()->calendars.with([&](Calendars& c) {
        icu::Calendar& cal = *c.local;
        UErrorCode status = U_ZERO_ERROR;
        UDate when = 0;
        if (formable) {
            // clear() removes fields left from earlier use of the shared calendar.
            cal.clear();
            cal.set(1970, UCAL_JANUARY, 1, static_cast<std::int32_t>(hm.hours), static_cast<std::int32_t>(hm.minutes), 0);
            when = cal.getTime(status);
        }
        if (!formable || U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            cal.clear();
            cal.set(1970, UCAL_JANUARY, 1, 0, 0, 0);
            // If the time cannot be formed, midnight of the same day is returned instead.
            when = cal.getTime(status);
        }
        return fromUDate(when);
    });
}

// Drops any fraction of a second, rounding toward minus infinity.
Instant ModelFormatters::utcDateTimeForDate(Instant instant) { return std::floor(instant); }

namespace {

// Era, year, month and day of `instant` read in `from`, midnight of that day formed in `to`.
Instant sameDayMidnight(icu::Calendar& from, icu::Calendar& to, Instant instant)
{
    // Example: 23:30 local time in a UTC−5 zone is already the next day in UTC. Reading in local
    // and forming in UTC returns UTC midnight of the local day, not of the next one. On failure
    // the input comes back unchanged.
    UErrorCode status = U_ZERO_ERROR;
    from.setTime(toUDate(instant), status);
    const std::int32_t era = from.get(UCAL_ERA, status);
    const std::int32_t year = from.get(UCAL_YEAR, status);
    const std::int32_t month = from.get(UCAL_MONTH, status);
    const std::int32_t day = from.get(UCAL_DATE, status);
    to.clear();
    // The era is set as well because ICU's YEAR field counts within the era.
    to.set(UCAL_ERA, era);
    to.set(year, month, day, 0, 0, 0);
    const UDate result = to.getTime(status);
    return U_SUCCESS(status) ? fromUDate(result) : instant;
}

} // namespace

// Maps a UTC-midnight day to midnight of the same calendar day in the device zone;
// currentTimeZoneDateToUTC does the reverse.
Instant ModelFormatters::utcDateToCurrentTimeZone(Instant utcDate)
{
    return formatters()->calendars.with([&](Calendars& c) { return sameDayMidnight(*c.utc, *c.local, utcDate); });
}

Instant ModelFormatters::currentTimeZoneDateToUTC(Instant instant)
{
    return formatters()->calendars.with([&](Calendars& c) { return sameDayMidnight(*c.local, *c.utc, instant); });
}

Instant ModelFormatters::now()
{
    using namespace std::chrono;
    // The clock is read at microsecond precision, then turned into Unix seconds for
    // instantFromUnix.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return instantFromUnix(static_cast<double>(us) / 1e6);
}

// UTC midnight of the current day as seen in the device zone.
Instant ModelFormatters::utcToday() { return currentTimeZoneDateToUTC(now()); }

// --- Parsing ----------------------------------------------------------------------

Decimal ModelFormatters::scanDecimalFromString(std::string_view text)
{
    // Only ASCII spaces are removed. No-break spaces stay and can end a number.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != ' ')
            compact.push_back(c);
    if (compact.empty())
        return Decimal::notANumber();
    const icu::UnicodeString u = ustr(compact);
    return formatters()->scanner.with([&](icu::NumberFormat& nf) {
        // Tries each start offset in turn, so leading text is skipped. In German, "abc 12,5"
        // becomes "abc12,5" and parses at offset 3 as 12.5. Parsing stops at the first character
        // outside a plain number. Offsets count UTF-16 units.
        for (std::int32_t start = 0; start < u.length(); ++start) {
            icu::Formattable result;
            icu::ParsePosition pos(start);
            nf.parse(u, result, pos);
            // A start is accepted only if the parse consumed at least one character without error.
            if (pos.getIndex() <= start || pos.getErrorIndex() >= 0)
                continue;
            if (auto d = decimalOf(result))
                return *d;
        }
        return Decimal::notANumber();
    });
}

Decimal ModelFormatters::scanDecimalTimeFromString(std::string_view text)
{
    const auto colon = text.find(':');
    // Exactly one colon means hours:minutes. No colon or several colons fall back to the plain
    // decimal scan.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return scanDecimalFromString(text);
    const std::int64_t h = leadingInteger(text.substr(0, colon));
    const std::int64_t m = leadingInteger(text.substr(colon + 1));
    // Minutes are not bounded: "1:90" gives 2.5. The value passes through float, so "1:20" becomes
    // the shortest float text "1.3333334e+00", i.e. Decimal 1.3333334.
    const float hours = static_cast<float>(h) + static_cast<float>(m) / 60.0f;
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, hours, std::chars_format::scientific);
    return Decimal::fromString(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)))
        .value_or(Decimal::notANumber());
}

std::optional<Instant> ModelFormatters::scanDateFromString(std::string_view text)
{
    const icu::UnicodeString u = ustr(text);
    // Parsed with the lenient UTC short-date formatter. The parse must start consuming at once,
    // and only whitespace may follow what it read.
    const auto parsed = formatters()->shortInput.with([&](icu::DateFormat& df) -> std::optional<UDate> {
        icu::ParsePosition pos(0);
        const UDate when = df.parse(u, pos);
        if (pos.getIndex() == 0 || pos.getErrorIndex() >= 0)
            return std::nullopt;
        for (std::int32_t i = pos.getIndex(); i < u.length(); ++i)
            if (!u_isWhitespace(u.charAt(i)))
                return std::nullopt;
        return when;
    });
    if (!parsed)
        return std::nullopt;
    return utcDayInstant(utcCivilDate(fromUDate(*parsed)));
}

std::optional<Decimal> ModelFormatters::decimalFromDisplayString(std::string_view text)
{
    const icu::UnicodeString u = ustr(text);
    // Strict, unlike scanDecimalFromString: the whole text must parse, and group separators are
    // allowed. In de_DE, "1.234,5" gives 1234.5, while "12,5 km" gives nullopt.
    return formatters()->decimal.with([&](icu::NumberFormat& nf) -> std::optional<Decimal> {
        icu::Formattable result;
        icu::ParsePosition pos(0);
        nf.parse(u, result, pos);
        if (pos.getIndex() != u.length() || pos.getErrorIndex() >= 0)
            return std::nullopt;
        return decimalOf(result);
    });
}

} // namespace zorv
