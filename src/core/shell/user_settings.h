#pragma once

#include "format/decimal.h"
#include "shell/settings_store.h"
#include "util/notifications.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zorv {

// The effective values of the six display preferences, cached from the
// settings store. Each preference has a local key (set on this device) that
// wins over the account's key written from the service. Main thread only;
// readSettings() posts "settingsWereChanged" (sender: this object) when a
// cached value changed.
class UserSettings {
public:
    explicit UserSettings(SettingsStore& store, NotificationCenter& center = NotificationCenter::defaultCenter());
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    // The process-wide instance over SettingsStore::shared().
    static UserSettings& instance();

    void readSettings();
    // Writes the offline defaults under the local keys; callers run readSettings().
    void setDefaultOfflineValues();

    float dailyWorkHours() const { return dailyWorkHours_; }
    // None also when the effective text is empty: money is then shown without a symbol.
    const std::optional<std::string>& currencySymbol() const { return currencySymbol_; }
    bool showTimeAsDecimals() const { return showTimeAsDecimals_; }
    const std::optional<std::string>& mileageUnit() const { return mileageUnit_; } // "km" or "mi"
    const std::optional<Decimal>& mileageBaseRate() const { return mileageBaseRate_; }

    // Weekday numbers 1 = Sunday … 7 = Saturday; loaded from the store on first use.
    const std::set<int>& weekendDays();
    bool isNonWorkingDay(int weekday);
    std::string workingDaysDescription();
    std::string mileageUnitLabel() const;

    // The settings screen's input. An accepted value is stored under its local
    // key and readSettings() runs; a rejected one changes nothing. True when accepted.
    bool validateDailyWorkHours(std::string_view text);
    bool validateCurrencySymbol(std::string_view text);
    void setWeekendDays(const std::set<int>& weekdays);
    void setShowTimeAsDecimals(bool on);

    // The rules themselves, without storing anything.
    // The text's leading number (0 when there is none); nothing when it is 0 or infinite.
    static std::optional<double> parseDailyWorkHours(std::string_view text);
    static bool isAcceptedCurrencySymbol(std::string_view text, std::string_view localeCurrencySymbol);
    static std::string describeWorkingDays(const std::set<int>& weekendDays);

    // In the order they are tested.
    static std::span<const std::string_view> acceptedCurrencySymbols();
    static std::span<const std::string_view> acceptedCurrencyCodes();

private:
    SettingsStore& store_;
    NotificationCenter& center_;
    float dailyWorkHours_ = 0;
    std::optional<std::string> currencySymbol_;
    bool showTimeAsDecimals_ = false;
    std::optional<std::set<int>> weekendDays_;
    std::optional<std::string> mileageUnit_;
    std::optional<Decimal> mileageBaseRate_;
};

} // namespace zorv
