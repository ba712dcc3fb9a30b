#pragma once

#include "format/decimal.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv {

// An instant as seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct SettingsDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const SettingsDate&) const = default;
};

// One property-list value of the settings store.
class SettingsValue {
public:
    using Array = std::vector<SettingsValue>;
    using Dictionary = std::map<std::string, SettingsValue, std::less<>>;
    using Data = std::vector<std::uint8_t>;
    enum class Type { Null, String, Integer, Boolean, Real, Decimal, Date, Data, Array, Dictionary };

    SettingsValue() = default; // null
    SettingsValue(std::nullptr_t) {}
    SettingsValue(bool v) : v_(v) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    SettingsValue(T v) : v_(static_cast<std::int64_t>(v))
    {
    }
    SettingsValue(double v) : v_(v) {}
    SettingsValue(float v) : v_(static_cast<double>(v)) {}
    SettingsValue(std::string v) : v_(std::move(v)) {}
    SettingsValue(std::string_view v) : v_(std::string(v)) {}
    SettingsValue(const char* v) : v_(std::string(v)) {}
    SettingsValue(zorv::Decimal v) : v_(v) {}
    SettingsValue(SettingsDate v) : v_(v) {}
    SettingsValue(Data v) : v_(std::move(v)) {}
    SettingsValue(Array v) : v_(std::move(v)) {}
    SettingsValue(Dictionary v) : v_(std::move(v)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }

    // The stored alternative itself, or nullptr when the value has another type.
    template <class T>
    const T* getIf() const
    {
        return std::get_if<T>(&v_);
    }
    const std::string* stringIf() const { return getIf<std::string>(); }
    const Array* arrayIf() const { return getIf<Array>(); }
    const Dictionary* dictionaryIf() const { return getIf<Dictionary>(); }

    // Conversions in the manner of the platform's user defaults: numbers and
    // booleans convert into each other, numeric text gives its leading number,
    // anything else gives nothing.
    std::optional<std::string> toString() const; // text, or the text form of a number
    std::optional<bool> toBool() const; // text: "Y", "y", "T", "t" or a digit 1-9 after sign and zeros
    std::optional<std::int64_t> toInteger() const; // reals truncate
    std::optional<double> toReal() const;
    std::optional<zorv::Decimal> toDecimal() const;

    // Arrays and dictionaries nested in one value, at most.
    static constexpr int MaxDepth = 64;

    // JSON has no dates, decimals or data: dates become their seconds, decimals
    // their number, data an array of bytes. fromJson maps integers to Integer and
    // other numbers to Real; it throws std::invalid_argument for an integer above
    // the signed 64-bit range and for nesting deeper than MaxDepth.
    nlohmann::json toJson() const;
    static SettingsValue fromJson(const nlohmann::json& json);

    bool operator==(const SettingsValue& o) const { return v_ == o.v_; }

private:
    // Alternative order follows Type.
    std::variant<std::monostate, std::string, std::int64_t, bool, double, zorv::Decimal, SettingsDate, Data, Array, Dictionary> v_;
};

} // namespace zorv
