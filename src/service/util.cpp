/*
 * Small helpers shared by the service. Random tokens, SHA-256 digests, HMACs and constant-time
 * comparison come from OpenSSL and are returned as lower-case hex through toHex. Timestamps and
 * calendar days are converted to and from fixed UTC wire forms. Decimal text is brought to a
 * canonical form and carried inside nlohmann::json as a one-key marked object, which dumpJson
 * rewrites into a bare number literal. The remaining functions check or clean UTF-8 text, file
 * names, HTML, tag lists, percent escapes, plain numbers and log fields, and keep no state beyond
 * constant tables.
 */
#include "util.h"

#include "store/normalize.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

namespace zorv::service {

namespace {
const char kHex[] = "0123456789abcdef";
const std::string kDecimalMark = "\x01" "D"; // the key of a decimal's marked object

// Each byte becomes two characters, high nibble first: 0xAB gives "ab", so the result is always 2n
// long.
std::string toHex(const unsigned char* data, std::size_t n)
{
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

// Empty input counts as not all digits, so callers must handle a missing part before calling this.
bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}
} // namespace

// Throws instead of returning when OpenSSL's generator reports failure; 16 bytes give 32 hex
// characters.
std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes available");
    return toHex(buf.data(), bytes);
}

// SHA-256 fills 32 of the EVP_MAX_MD_SIZE bytes, so the result is 64 hex characters.
std::string sha256Hex(std::string_view data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return toHex(md, len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A null return from HMAC becomes an exception, so no hex string is ever made from an unfilled
    // buffer.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), md, &len))
        throw std::runtime_error("HMAC failed");
    return toHex(md, len);
}

bool equalInConstantTime(std::string_view a, std::string_view b)
{
    // Differing lengths return at once, so only the length can show in timing; equal lengths go
    // through CRYPTO_memcmp, whose time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string formatTimestamp(std::int64_t t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm {};
    // gmtime_r breaks the value down in UTC without gmtime's shared static buffer, so concurrent
    // calls do not overwrite each other; 0 formats as "1970-01-01 00:00:00".
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Reads exactly len characters at pos as an unsigned decimal; any non-digit, a sign included,
// makes it fail. Callers check the text's length first.
static bool parseFixed(std::string_view s, std::size_t pos, std::size_t len, int& out)
{
    auto part = s.substr(pos, len);
    if (!allDigits(part))
        return false;
    out = 0;
    for (char c : part)
        out = out * 10 + (c - '0');
    return true;
}

static bool validDate(int y, int m, int d)
{
    // February's 28 gets one extra day in leap years: 2000-02-29 passes, while 1900-02-29 fails
    // because 1900 is divisible by 100 but not by 400.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1)
        return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool isValidDay(std::string_view s)
{
    int y, m, d;
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && parseFixed(s, 0, 4, y) && parseFixed(s, 5, 2, m)
        && parseFixed(s, 8, 2, d) && validDate(y, m, d);
}

std::optional<std::int64_t> parseTimestamp(std::string_view s)
{
    int hh, mm, ss;
    // A second of 60 passes, allowing a leap second; hour and minute are bounded here because
    // isValidDay checks only the date half.
    if (s.size() != 19 || !isValidDay(s.substr(0, 10)) || s[10] != ' ' || s[13] != ':' || s[16] != ':'
        || !parseFixed(s, 11, 2, hh) || !parseFixed(s, 14, 2, mm) || !parseFixed(s, 17, 2, ss) || hh > 23
        || mm > 59 || ss > 60)
        return std::nullopt;
    std::tm tm {};
    // These digits were already validated by isValidDay, so stoi cannot throw here.
    tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
    tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
    tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, the inverse of formatTimestamp; a second of 60 is normalised
    // into the next minute.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string foldName(std::string_view text) { return zorv::normalize(text); }

std::optional<std::string> canonicalDecimal(std::string_view s)
{
    if (s.empty() || s.size() > 80)
        return std::nullopt;
    bool neg = false;
    std::size_t i = 0;
    // One leading sign is taken; a second sign stays in intPart and fails the digit check.
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    auto dot = rest.find('.');
    std::string_view intPart = dot == std::string_view::npos ? rest : rest.substr(0, dot);
    std::string_view fracPart = dot == std::string_view::npos ? std::string_view {} : rest.substr(dot + 1);
    // Either side of the dot may be empty (".5", "5."), but not both, so "." and "-" are refused.
    if (intPart.empty() && fracPart.empty())
        return std::nullopt;
    if ((!intPart.empty() && !allDigits(intPart)) || (!fracPart.empty() && !allDigits(fracPart)))
        return std::nullopt;
    std::string ip(intPart), fp(fracPart);
    // Leading zeros are removed from the whole part and trailing zeros from the fraction:
    // "-0012.500" becomes ip "12" and fp "5", and then "-12.5".
    ip.erase(0, std::min(ip.find_first_not_of('0'), ip.size()));
    while (!fp.empty() && fp.back() == '0')
        fp.pop_back();
    // The 38-digit limit counts significant digits after trimming, so "0000.10" counts as 1 digit.
    if (ip.size() + fp.size() > 38)
        return std::nullopt;
    std::string out = ip.empty() ? "0" : ip;
    if (!fp.empty())
        out += "." + fp;
    // Negative zero collapses: "-0.00" yields "0", so zero has a single form for decimalSign.
    if (neg && out != "0")
        out = "-" + out;
    return out;
}

int decimalSign(std::string_view c)
{
    // Relies on the canonical form: zero is only ever "0", and a negative carries exactly one
    // leading '-'.
    if (c == "0")
        return 0;
    return c.starts_with('-') ? -1 : 1;
}

nlohmann::json decimalValue(const std::string& canonical)
{
    return nlohmann::json {{kDecimalMark, canonical}};
}

std::string dumpJson(const nlohmann::json& value)
{
    // The compact output has no spaces, so the marker always appears as exactly the pattern
    // searched below; invalid UTF-8 in strings is replaced instead of throwing.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Within a written string every quote is escaped, so an opening brace followed by a quote
    // only ever starts an object, and no text sent by a client can pass for the mark.
    static const std::string open = "{\"\\u0001D\":\"";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto at = text.find(open, pos);
        if (at == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, at - pos);
        // Canonical text holds only digits, a dot and a minus, so the first quote-brace after the
        // marker closes the marker's own object.
        auto end = text.find("\"}", at + open.size());
        out.append(text, at + open.size(), end - at - open.size());
        pos = end + 2;
    }
    return out;
}

static bool checkText(std::string_view s, bool controlsAllowed)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // ASCII bytes pass unless controls are refused; even then tab, LF and CR are allowed,
        // while DEL is not.
        if (c < 0x80) {
            if (!controlsAllowed && ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f))
                return false;
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 110xxxxx means two bytes, 1110xxxx three and
        // 11110xxx four; stray continuation bytes and 0xF8 and above give 0 and fail.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        // 0x7F >> len keeps the lead byte's payload bits: 5 bits for two bytes, 4 for three, 3 for
        // four.
        std::uint32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, which is below 0x80), values past U+10FFFF
        // and UTF-16 surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool isValidUtf8(std::string_view s) { return checkText(s, true); }

bool isAcceptableText(std::string_view s) { return checkText(s, false); }

std::string cleanFileName(std::string_view given)
{
    // Both separators count, so "C:\docs\a.txt" and "dir/a.txt" each keep only "a.txt".
    auto slash = given.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? given : given.substr(slash + 1);
    std::string name;
    for (std::size_t i = 0; i < last.size(); ++i) {
        auto c = static_cast<unsigned char>(last[i]);
        // Bidi controls (U+061C, U+200E/F, U+202A-E, U+2066-9) would show "gif\u202etxt.exe" as
        // "gifexe.txt".
        auto next = [&](std::size_t k) { return i + k < last.size() ? static_cast<unsigned char>(last[i + k]) : 0; };
        // D8 9C is U+061C in UTF-8; both bytes are skipped together.
        if (c == 0xD8 && next(1) == 0x9C) {
            i += 1;
            continue;
        }
        // E2 80 8E/8F are U+200E/F, E2 80 AA-AE are U+202A-E and E2 81 A6-A9 are U+2066-9; each
        // three-byte sequence is dropped whole.
        if (c == 0xE2 && ((next(1) == 0x80 && (next(2) == 0x8E || next(2) == 0x8F || (next(2) >= 0xAA && next(2) <= 0xAE)))
                          || (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
            i += 2;
            continue;
        }
        // Remaining ASCII control bytes and DEL are dropped; bytes from 0x80 up pass through and
        // are checked as UTF-8 at the end.
        if (c >= 0x20 && c != 0x7f)
            name.push_back(last[i]);
    }
    auto b = name.find_first_not_of(' ');
    // Only spaces are trimmed, at both ends, after the controls are gone.
    name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(' ') - b + 1);
    // Empty names, "." and "..", names over 200 bytes and broken UTF-8 all fall back to
    // "attachment".
    if (name.empty() || name == "." || name == ".." || name.size() > 200 || !isValidUtf8(name))
        return "attachment";
    return name;
}

std::string htmlEscape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<std::string> splitTags(std::string_view text)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::size_t pos = 0;
    // The <= lets a trailing comma's empty last piece be visited and skipped; "a, b,,a" gives "a"
    // and "b".
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        auto b = piece.find_first_not_of(" \t\r\n");
        auto e = piece.find_last_not_of(" \t\r\n");
        if (b != std::string_view::npos) {
            std::string name(piece.substr(b, e - b + 1));
            // Duplicates are exact after trimming, so "Lab" and "lab" are both kept.
            if (seen.insert(name).second)
                out.push_back(std::move(name));
        }
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

bool wellEscaped(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%'
            && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                || !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return false;
    return true;
}

bool isPlainNumber(std::string_view s, bool fraction)
{
    if (!s.empty() && s[0] == '-')
        s.remove_prefix(1);
    // Without fraction, a dot stays in the whole part and fails the digit check, so "1.5" is
    // refused.
    auto dot = fraction ? s.find('.') : std::string_view::npos;
    std::string_view whole = s.substr(0, dot);
    std::string_view part = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (whole.empty() && part.empty())
        return false;
    // A dot needs digits after it: ".5" and "-.5" pass, "5." does not.
    if (dot != std::string_view::npos && part.empty())
        return false;
    return (whole.empty() || allDigits(whole)) && (part.empty() || allDigits(part));
}

std::string escapeForLog(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes past ASCII too: a path's bidi controls would reorder what a reader sees.
        if (c < 0x21 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

} // namespace zorv::service
