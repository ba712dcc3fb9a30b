/*
 * Caches six display preferences read from a SettingsStore and posts a change notification when
 * readSettings finds a different value. Every preference is looked up under its local key first
 * and then under the account key, and the setters always write the local key before calling
 * readSettings again. Because SettingsStore::value also answers with registered defaults, a
 * default registered for a local key hides the account's stored value. The static rules validate
 * input and describe weekdays without touching the store.
 */
#include "shell/user_settings.h"

#include "format/model_formatters.h"
#include "shell/locale_data.h"
#include "shell/settings_keys.h"

#include <cmath>

namespace zorv {

namespace keys = settings_keys;

namespace {

    constexpr std::string_view CurrencySymbols[] = {
        "$", "€", "¥", "￥", "R", "£", "Lek", "؋", "ƒ", "ман", "p.", "BZ$",
        "$b", "KM", "P", "лв", "R$", "៛", "元", "₡", "kn", "₱", "Kč", "kr",
        "RD$", "¢", "Q", "L", "HK$", "圓", "Ft", "₨", "Rp", "﷼", "₪", "J$",
        "₩", "₭", "Ls", "Lt", "ден", "RM", "₮", "MT", "C$", "₦", "B/.", "Gs",
        "S/.", "Php", "zł", "lei", "руб", "Дин.", "S", "NT$", "฿", "TT$", "YTL", "₴",
        "$U", "Bs", "₫", "Z$",
    };

    constexpr std::string_view CurrencyCodes[] = {
        "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
        "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYR", "BZD", "CAD", "CDF", "CHE", "CHF", "CHW", "CLF",
        "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB",
        "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF",
        "IDR", "ILS", "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD",
        "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LTL", "LVL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT",
        "MOP", "MRO", "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR",
        "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG",
        "SEK", "SGD", "SHP", "SLL", "SOS", "SRD", "SSP", "STD", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP",
        "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UZS", "VEF", "VND", "VUV", "WST", "XAF",
        "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XDR", "XFU", "XOF", "XPD", "XPF", "XPT", "XSU", "XTS", "XUA",
        "XXX", "YER", "ZAR", "ZMK", "ZWL",
    };

    // Elements that give no integer, such as nulls, dates and nested arrays, are skipped, and
    // duplicates collapse. Text always converts, so a text with no digits adds day 0.
    std::set<int> weekdaySet(const SettingsValue::Array& array)
    {
        std::set<int> days;
        for (const auto& e : array)
            if (auto n = e.toInteger())
                days.insert(static_cast<int>(*n));
        return days;
    }

    // The first of the keys holding a value other than null that converts.
    template <class Convert>
    auto firstNonNull(const SettingsStore& store, std::initializer_list<std::string_view> keys, Convert convert)
        -> decltype(convert(SettingsValue()))
    {
        // A present value that fails to convert also passes on to the next key. For example, a
        // local rate stored as an array lets the account's rate apply.
        for (auto key : keys) {
            auto v = store.value(key);
            if (!v || v->isNull())
                continue;
            if (auto converted = convert(*v))
                return converted;
        }
        return std::nullopt;
    }

} // namespace

UserSettings::UserSettings(SettingsStore& store, NotificationCenter& center)
    : store_(store)
    , center_(center)
{
}

UserSettings& UserSettings::instance()
{
    // Built on first call with the default notification center; the function-local static makes
    // that first construction thread-safe.
    static UserSettings settings(SettingsStore::shared());
    return settings;
}

std::span<const std::string_view> UserSettings::acceptedCurrencySymbols()
{
    return CurrencySymbols;
}

std::span<const std::string_view> UserSettings::acceptedCurrencyCodes()
{
    return CurrencyCodes;
}

void UserSettings::readSettings()
{
    bool changed = false;

    auto hours = store_.value(keys::LocalDailyWorkHours);
    // When neither key holds a value, the cached hours stay as they were. A value that does not
    // convert, such as an array, gives 0.
    if (!hours)
        hours = store_.value(keys::DailyWorkHours);
    if (hours) {
        const auto value = static_cast<float>(hours->toReal().value_or(0.0));
        if (value != dailyWorkHours_)
            changed = true;
        dailyWorkHours_ = value;
    }

    // string() gives nothing for a non-text, non-number value, so a local value of another kind
    // falls back to the account key.
    auto currency = store_.string(keys::LocalBaseCurrency);
    if (!currency)
        currency = store_.string(keys::BaseCurrency);
    // An empty symbol is the user's choice of no symbol; only an absent one means the locale's.
    if (currency != currencySymbol_)
        changed = true;
    currencySymbol_ = std::move(currency);

    // A stored false on this device must win over the account's true.
    const bool decimals = store_.contains(keys::LocalDisplayTimeAsNumber) ? store_.boolValue(keys::LocalDisplayTimeAsNumber)
                                                                          : store_.boolValue(keys::DisplayTimeAsNumber);
    if (decimals != showTimeAsDecimals_)
        changed = true;
    showTimeAsDecimals_ = decimals;

    auto weekend = store_.array(keys::LocalWeekendDays);
    if (!weekend)
        weekend = store_.array(keys::WeekendDays);
    // When neither key holds an array, a set that is already cached stays. Otherwise the default
    // Sunday and Saturday is used, and that default alone does not count as a change.
    if (weekend) {
        auto days = weekdaySet(*weekend);
        if (days != weekendDays_)
            changed = true;
        weekendDays_ = std::move(days);
    } else if (!weekendDays_) {
        weekendDays_ = std::set<int> { 7, 1 };
    }

    const Decimal rate = firstNonNull(store_, { keys::LocalMileageBaseRate, keys::MileageBaseRate },
        [](const SettingsValue& v) { return v.toDecimal(); })
                             .value_or(Decimal());
    // mileageBaseRate_ and mileageUnit_ start empty, so the first readSettings always reports a
    // change and posts the notification.
    if (!mileageBaseRate_ || !(*mileageBaseRate_ == rate)) {
        mileageBaseRate_ = rate;
        changed = true;
    }

    // toString also accepts a number, whose text then becomes the unit. Only a missing or
    // unconvertible value gives "km".
    std::string unit = firstNonNull(store_, { keys::LocalMileageUnit, keys::MileageUnit },
        [](const SettingsValue& v) { return v.toString(); })
                           .value_or("km");
    if (unit != mileageUnit_) {
        mileageUnit_ = std::move(unit);
        changed = true;
    }

    if (changed)
        center_.post(notifications::SettingsWereChanged, this);
}

void UserSettings::setDefaultOfflineValues()
{
    // Each set may throw std::invalid_argument, for example when the locale's symbol is not valid
    // UTF-8, leaving the earlier keys already written.
    store_.set(keys::LocalDailyWorkHours, Decimal(8));
    store_.set(keys::LocalBaseCurrency, locale_data::userCurrencySymbol());
    // Saturday and Sunday, in the numbering of weekendDays().
    store_.set(keys::LocalWeekendDays, SettingsValue::Array { 7, 1 });
    store_.set(keys::LocalMileageUnit, "km");
    store_.set(keys::LocalMileageBaseRate, Decimal::fromParts(5, -1));
}

const std::set<int>& UserSettings::weekendDays()
{
    // Loaded once; afterwards only readSettings refreshes the cached set.
    if (!weekendDays_) {
        auto stored = store_.array(keys::LocalWeekendDays);
        if (!stored)
            stored = store_.array(keys::WeekendDays);
        weekendDays_ = stored ? weekdaySet(*stored) : std::set<int> { 7, 1 };
    }
    return *weekendDays_;
}

bool UserSettings::isNonWorkingDay(int weekday)
{
    return weekendDays().contains(weekday);
}

std::string UserSettings::workingDaysDescription()
{
    return describeWorkingDays(weekendDays());
}

std::string UserSettings::describeWorkingDays(const std::set<int>& weekend)
{
    // The five-day test matches days 2 to 6 when all days lie in 1 to 7. The size-7 test matches
    // any seven values.
    if (weekend.size() == 2 && weekend.contains(1) && weekend.contains(7))
        return ModelFormatters::localized("Weekdays");
    if (weekend.size() == 5 && !weekend.contains(1) && !weekend.contains(7))
        return ModelFormatters::localized("Weekends");
    if (weekend.empty())
        return ModelFormatters::localized("Everyday");
    if (weekend.size() == 7)
        return ModelFormatters::localized("No workdays");
    // Lists days 1 to 7 that are not in the set, each with a space before it, so the text starts
    // with a space. For {1}, it gives six short names, Monday through Saturday.
    std::string text;
    for (int day = 1; day <= 7; ++day) {
        if (!weekend.contains(day))
            text += " " + locale_data::userShortWeekdayName(day);
    }
    return text;
}

std::string UserSettings::mileageUnitLabel() const
{
    // Anything other than exactly "km", an unset unit included, is labeled as miles.
    return ModelFormatters::localized(mileageUnit_ == "km" ? "Kilometers" : "Miles");
}

std::optional<double> UserSettings::parseDailyWorkHours(std::string_view text)
{
    // The text becomes a String value, so parseReal's rules apply: "7.5h" gives 7.5 and "abc"
    // gives 0.
    const double hours = SettingsValue(text).toReal().value_or(0.0);
    // The cache holds a 32-bit real, so what overflows it counts as infinite.
    const auto asFloat = static_cast<float>(hours);
    // A value too small for a float, such as 1e-50, also rounds to 0 and is refused. Negative
    // hours pass.
    if (asFloat == 0 || std::isinf(asFloat))
        return std::nullopt;
    return hours;
}

bool UserSettings::isAcceptedCurrencySymbol(std::string_view text, std::string_view localeCurrencySymbol)
{
    // The comparisons are exact and case-sensitive, so "usd" is refused while "USD" is accepted.
    if (text.empty() || text == localeCurrencySymbol)
        return true;
    for (auto s : CurrencySymbols)
        if (text == s)
            return true;
    for (auto c : CurrencyCodes)
        if (text == c)
            return true;
    return false;
}

bool UserSettings::validateDailyWorkHours(std::string_view text)
{
    const auto hours = parseDailyWorkHours(text);
    if (!hours)
        return false;
    // The parsed double is stored as a Real, not the typed text.
    store_.set(keys::LocalDailyWorkHours, *hours);
    readSettings();
    return true;
}

bool UserSettings::validateCurrencySymbol(std::string_view text)
{
    if (!isAcceptedCurrencySymbol(text, locale_data::userCurrencySymbol()))
        return false;
    store_.set(keys::LocalBaseCurrency, text);
    readSettings();
    return true;
}

void UserSettings::setWeekendDays(const std::set<int>& weekdays)
{
    SettingsValue::Array array;
    // Days are written in ascending order. An empty set is stored as an empty array, which then
    // reads as "Everyday".
    for (int day : weekdays)
        array.emplace_back(day);
    store_.set(keys::LocalWeekendDays, std::move(array));
    readSettings();
}

void UserSettings::setShowTimeAsDecimals(bool on)
{
    // Storing under the local key means a false here overrides the account's true in readSettings.
    store_.set(keys::LocalDisplayTimeAsNumber, on);
    readSettings();
}

} // namespace zorv
