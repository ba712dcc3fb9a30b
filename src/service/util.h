#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::service {

// Cryptographically random bytes as lower-case hex (2 characters per byte).
std::string randomHex(std::size_t bytes);
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// Compares secrets without revealing through timing how much of them matched.
bool equalInConstantTime(std::string_view a, std::string_view b);

// "yyyy-MM-dd HH:mm:ss" in UTC, the wire form of modification dates and clock moments.
std::string formatTimestamp(std::int64_t unixSeconds);
std::optional<std::int64_t> parseTimestamp(std::string_view text);
// "yyyy-MM-dd", a real calendar day.
bool isValidDay(std::string_view text);
std::int64_t nowSeconds();

// The application's folded name (accents, white space and case ignored: "Fí sica" == "fisica"),
// so that both sides find the same duplicates and the same records by name.
std::string foldName(std::string_view text);

// Plain decimal text ("-12.50", ".5") brought to a canonical form ("-12.5", "0.5");
// nothing when the text is not a decimal of at most 38 digits.
std::optional<std::string> canonicalDecimal(std::string_view text);
// Sign of a canonical decimal: -1, 0 or 1.
int decimalSign(std::string_view canonical);

// Exact decimals travel inside a json value as marked objects and are written out
// as number literals by dumpJson, so that no digit is lost to a double.
nlohmann::json decimalValue(const std::string& canonical);
std::string dumpJson(const nlohmann::json& value);

bool isValidUtf8(std::string_view text);
// Valid UTF-8 without control characters other than tab and line breaks.
bool isAcceptableText(std::string_view text);
// A file name that is safe to write on any device: its last path component without control
// characters; "attachment" when nothing usable is left.
std::string cleanFileName(std::string_view given);
std::string htmlEscape(std::string_view text);

// Tag names in their first order, each once (linear in the text).
std::vector<std::string> splitTags(std::string_view text);

// Every "%" starts an escape of two hex digits.
bool wellEscaped(std::string_view text);
// Plain decimal numbers only: "-12", "1.500000", ".5"; no sign "+", blanks, exponents or hex.
bool isPlainNumber(std::string_view text, bool fraction);
// Control characters, backslashes and blanks written as \xHH, so that a logged field stays
// one field of one line.
std::string escapeForLog(std::string_view text);

} // namespace zorv::service
