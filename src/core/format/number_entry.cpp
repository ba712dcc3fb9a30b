/*
 * Turns text typed into a number field into a Decimal, or into a refusal carrying a message in the
 * user's language. read trims the text, strips a sign and the kind's affix from either end, then
 * passes the remaining core to readHoursAndMinutes (hours containing a colon) or to readCore.
 * readCore uses split to cut the core into digit runs and validGrouping to check the separators
 * and group sizes against the locale. symbolsFor builds the locale's symbols with ICU once per
 * locale name and keeps them in a mutex-guarded cache shared by every thread. Digits are
 * normalised to ASCII and joined with a point before Decimal::fromString reads them, so the result
 * never passes through a locale-aware parser.
 */
#include "format/number_entry.h"

#include "format/model_formatters.h"

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zorv {

namespace {

using Text = std::u32string;

// Decodes UTF-8 into one char32_t per code point; moveIndex32 steps over surrogate pairs, so a
// character outside the BMP stays a single element.
Text toText(std::string_view utf8)
{
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    Text out;
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        out.push_back(static_cast<char32_t>(u.char32At(i)));
    return out;
}

// Goes through UTF-8 so ICU symbol strings end up in the same code-point form as typed text.
Text toText(const icu::UnicodeString& u)
{
    std::string utf8;
    u.toUTF8String(utf8);
    return toText(utf8);
}

// What the user's locale writes around and inside numbers.
struct Symbols {
    // A single code point, so split can compare it char by char; '.' and ',' stay when ICU gives
    // nothing usable.
    char32_t decimal = '.';
    char32_t group = ',';
    // Tried in vector order by takeFront: the locale's own forms first, then the ASCII ones added
    // in symbolsFor.
    std::vector<Text> minus;
    std::vector<Text> plus;
    std::vector<Text> percent;
    std::vector<Text> currency; // the locale's own symbol and its ISO code
    // primaryGroup is the size of the group next to the decimal sign; secondaryGroup applies to
    // the groups further left.
    int primaryGroup = 3;
    int secondaryGroup = 3;
};

std::string utf8Of(char32_t c)
{
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
    return out;
}

// A separator longer than one code point cannot be matched by split, so the fallback is used
// instead.
char32_t single(const Text& t, char32_t fallback) { return t.size() == 1 ? t[0] : fallback; }

// Built once per locale: reading a field is not worth an ICU formatter each time.
std::shared_ptr<const Symbols> symbolsFor(const std::string& localeName)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Symbols>> cache;
    // The lock is held while an entry is built, so two threads asking for a new locale build it
    // once; entries stay for the life of the process.
    std::lock_guard lock(mutex);
    auto& slot = cache[localeName];
    if (slot)
        return slot;
    auto s = std::make_shared<Symbols>();
    const icu::Locale locale(localeName.c_str());
    UErrorCode status = U_ZERO_ERROR;
    icu::DecimalFormatSymbols dfs(locale, status);
    // If ICU has no symbols for the locale, the defaults and the ASCII signs added below are all
    // that remain.
    if (U_SUCCESS(status)) {
        using S = icu::DecimalFormatSymbols;
        s->decimal = single(toText(dfs.getSymbol(S::kDecimalSeparatorSymbol)), '.');
        s->group = single(toText(dfs.getSymbol(S::kGroupingSeparatorSymbol)), ',');
        s->minus.push_back(toText(dfs.getSymbol(S::kMinusSignSymbol)));
        s->plus.push_back(toText(dfs.getSymbol(S::kPlusSignSymbol)));
        s->percent.push_back(toText(dfs.getSymbol(S::kPercentSymbol)));
        s->currency.push_back(toText(dfs.getSymbol(S::kCurrencySymbol)));
        s->currency.push_back(toText(dfs.getSymbol(S::kIntlCurrencySymbol)));
    }
    status = U_ZERO_ERROR;
    // Group sizes come from the locale's decimal format; a formatter that is not a DecimalFormat
    // leaves 3 and 3.
    std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createInstance(locale, UNUM_DECIMAL, status));
    if (auto* df = dynamic_cast<icu::DecimalFormat*>(nf.get())) {
        if (df->getGroupingSize() > 0)
            s->primaryGroup = df->getGroupingSize();
        // Without a distinct secondary size, every group uses the primary size.
        s->secondaryGroup = df->getSecondaryGroupingSize() > 0 ? df->getSecondaryGroupingSize() : s->primaryGroup;
    }
    // What people type besides the locale's own forms.
    s->minus.push_back(U"-");
    // U+2212 is the Unicode minus sign.
    s->minus.push_back(U"\u2212");
    s->plus.push_back(U"+");
    s->percent.push_back(U"%");
    slot = std::move(s);
    return slot;
}

// Left-to-right and right-to-left marks count as blanks, so they are trimmed and read as space
// separators.
bool isBlank(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == U'\u200e' || c == U'\u200f'; }

// Straight and curly apostrophes are interchangeable when the locale groups with an apostrophe.
bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Any Unicode decimal digit counts (Arabic-Indic digits, for instance); -1 for everything else.
int digitValue(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) ? u_charDigitValue(static_cast<UChar32>(c)) : -1; }

void trim(Text& t)
{
    std::size_t a = 0, b = t.size();
    while (a < b && isBlank(t[a]))
        ++a;
    while (b > a && isBlank(t[b - 1]))
        --b;
    t = t.substr(a, b - a);
}

// Takes the first of the affixes found at the front (or the back) of the text off it.
bool takeFront(Text& t, const std::vector<Text>& affixes)
{
    // Empty affixes never match, so an empty mileage unit takes nothing off. The trim afterwards
    // makes "- 12" read like "-12".
    for (const auto& a : affixes)
        if (!a.empty() && t.size() >= a.size() && t.compare(0, a.size(), a) == 0) {
            t.erase(0, a.size());
            trim(t);
            return true;
        }
    return false;
}

bool takeBack(Text& t, const std::vector<Text>& affixes)
{
    for (const auto& a : affixes)
        if (!a.empty() && t.size() >= a.size() && t.compare(t.size() - a.size(), a.size(), a) == 0) {
            t.erase(t.size() - a.size());
            trim(t);
            return true;
        }
    return false;
}

// Only the first "%1" and the first "%2" are substituted; b defaults to empty for one-placeholder
// messages.
std::string replaced(std::string text, const std::string& a, const std::string& b = {})
{
    if (auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, a);
    if (auto at = text.find("%2"); at != std::string::npos)
        text.replace(at, 2, b);
    return text;
}

NumberEntry::Result refused(std::string message)
{
    NumberEntry::Result r;
    r.status = NumberEntry::Result::Status::Refused;
    r.message = std::move(message);
    return r;
}

// Receives only the ASCII "digits[.digits]" text that read builds. A failure or NaN gives a
// refusal with an empty message, which read replaces with the form message.
NumberEntry::Result readValue(const std::string& plain)
{
    auto d = Decimal::fromString(plain);
    if (!d || d->isNaN())
        return refused({});
    NumberEntry::Result r;
    r.status = NumberEntry::Result::Status::Read;
    r.value = *d;
    return r;
}

// Digits of integer and fraction part, ASCII, read from a core of digits and separators.
struct Digits {
    // Unsigned ASCII digits, possibly with leading zeros; fraction is empty when no fraction was
    // typed.
    std::string integer;
    std::string fraction;
};

// Decimal is the locale's decimal sign, Group its grouping sign (or an apostrophe where it groups
// with one), Space any blank, and Foreign the other one of '.' and ','.
enum class Sep { Decimal, Group, Space, Foreign };

struct Piece {
    std::string digits;
    char32_t sep = 0; // the separator after the digits; 0 after the last
    Sep kind = Sep::Decimal;
};

// Runs of digits each followed by a separator; false for anything else in the text.
bool split(const Text& core, const Symbols& s, char32_t foreign, std::vector<Piece>& pieces)
{
    // Starting with one empty piece means a leading separator leaves a first piece without digits
    // and a trailing one an empty last piece. "1,234.5" in en_US gives {"1", ',', Group}, {"234",
    // '.', Decimal}, {"5", 0}.
    pieces.assign(1, Piece{});
    const bool groupIsBlank = isBlank(s.group);
    for (char32_t c : core) {
        if (int v = digitValue(c); v >= 0) {
            pieces.back().digits.push_back(static_cast<char>('0' + v));
            continue;
        }
        Sep kind;
        // Order matters: the locale's own decimal and group signs win over the blank and foreign
        // tests. Where the group sign is a no-break space, ordinary spaces become Space, and
        // validGrouping refuses a mix of the two kinds.
        if (c == s.decimal)
            kind = Sep::Decimal;
        else if (c == s.group || (isApostrophe(c) && isApostrophe(s.group)))
            kind = Sep::Group;
        else if (isBlank(c) || (groupIsBlank && c == s.group))
            kind = Sep::Space;
        else if (c == foreign)
            kind = Sep::Foreign;
        else
            return false;
        pieces.back().sep = c;
        pieces.back().kind = kind;
        pieces.push_back(Piece{});
    }
    return true;
}

bool allDigits(const std::vector<Piece>& pieces, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (pieces[i].digits.empty())
            return false;
    return true;
}

// pieces[0..n) joined by one kind of group separator, each group of the locale's size: "1,234,567",
// "12 345", "1,00,000" in Indian English. A leading group never starts with 0.
bool validGrouping(const std::vector<Piece>& pieces, std::size_t n, const Symbols& s, std::string& out)
{
    // Every separator between pieces 0..n-1 must match pieces[0]'s kind, and for Group also its
    // character. With primary 3 and secondary 2, "1,00,000" gives n=3, a lead of 1 ≤ 2, then
    // pieces of 2 and 3 digits, so "100000". In en_US, "12,50" fails because its last group has 2
    // digits.
    if (n < 2 || !allDigits(pieces, 0, n))
        return false;
    const Sep kind = pieces[0].kind;
    if (kind != Sep::Group && kind != Sep::Space)
        return false;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (pieces[i].kind != kind || (kind == Sep::Group && pieces[i].sep != pieces[0].sep))
            return false;
    const std::size_t lead = pieces[0].digits.size();
    // With only two pieces, the lead group sits directly before the last group, so the primary
    // size bounds it.
    const std::size_t leadMax = static_cast<std::size_t>(n > 2 ? s.secondaryGroup : s.primaryGroup);
    // A leading zero is refused, so "0,500" is not read as 500.
    if (lead > leadMax || pieces[0].digits[0] == '0')
        return false;
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t want = static_cast<std::size_t>(i + 1 == n ? s.primaryGroup : s.secondaryGroup);
        if (pieces[i].digits.size() != want)
            return false;
    }
    out.clear();
    for (std::size_t i = 0; i < n; ++i)
        out += pieces[i].digits;
    return true;
}

// The integer part of pieces[0..n): plain digits, or grouped.
bool integerPart(const std::vector<Piece>& pieces, std::size_t n, const Symbols& s, std::string& out)
{
    if (n == 1) {
        out = pieces[0].digits;
        return true;
    }
    return validGrouping(pieces, n, s, out);
}

enum class CoreRead { Ok, Unreadable, Ambiguous };

CoreRead readCore(const Text& core, const Symbols& s, Digits& d)
{
    // In a locale whose decimal sign is ',', a typed '.' is the candidate for the other decimal
    // sign, and the reverse.
    const char32_t foreign = s.decimal == U',' ? U'.' : U',';
    std::vector<Piece> pieces;
    if (!split(core, s, foreign, pieces))
        return CoreRead::Unreadable;
    const std::size_t count = pieces.size();
    std::size_t decimals = 0, decimalAt = 0;
    // The last piece always has separator 0, so only real separators are counted.
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (pieces[i].kind == Sep::Decimal) {
            ++decimals;
            decimalAt = i;
        }
    if (decimals > 1)
        return CoreRead::Unreadable;
    if (decimals == 1) {
        // Everything after the decimal sign is one run of digits.
        if (decimalAt + 2 != count)
            return CoreRead::Unreadable;
        d.fraction = pieces[count - 1].digits;
        // ".5" reads as 0.5 and a lone "." is refused; "5." reads as 5 because the fraction may be
        // empty when an integer part exists.
        if (decimalAt == 0 && pieces[0].digits.empty()) {
            d.integer = "0";
            return d.fraction.empty() ? CoreRead::Unreadable : CoreRead::Ok;
        }
        return integerPart(pieces, decimalAt + 1, s, d.integer) ? CoreRead::Ok : CoreRead::Unreadable;
    }
    // Without a decimal sign the core is either one digit run or a valid grouping, so "2,500" in
    // en_US reads as 2500.
    if (count == 1 || validGrouping(pieces, count, s, d.integer)) {
        if (count == 1)
            d.integer = pieces[0].digits;
        return d.integer.empty() ? CoreRead::Unreadable : CoreRead::Ok;
    }
    // The last separator may be the other decimal sign, where it cannot be a group separator.
    const Piece& last = pieces[count - 2];
    // Trace "12,50" in en_US: the grouping fails, the last separator ',' is foreign, so the
    // fraction is "50", the integer "12", and the value 12.50.
    const bool otherSign = last.sep == foreign;
    if (!otherSign || pieces[count - 1].digits.empty())
        return CoreRead::Unreadable;
    // An earlier foreign sign means that sign was used for grouping, so "1,234,56" in en_US is
    // refused.
    for (std::size_t i = 0; i + 2 < count; ++i)
        if (pieces[i].sep == foreign)
            return CoreRead::Unreadable;
    d.fraction = pieces[count - 1].digits;
    // ",5" in en_US reads as 0.5.
    if (count == 2 && pieces[0].digits.empty()) {
        d.integer = "0";
        return CoreRead::Ok;
    }
    if (!integerPart(pieces, count - 1, s, d.integer))
        return CoreRead::Unreadable;
    // "1.234" where the locale groups with spaces: a grouping or a decimal, nobody can tell.
    const bool couldGroup = d.fraction.size() == static_cast<std::size_t>(s.primaryGroup) && d.integer[0] != '0' &&
                            d.integer.size() <= static_cast<std::size_t>(s.primaryGroup);
    return couldGroup ? CoreRead::Ambiguous : CoreRead::Ok;
}

// Whole hours, a colon and two digits of minutes below 60.
bool readHoursAndMinutes(const Text& core, Digits& d, std::string& minutes)
{
    // Exactly one colon and only digits around it: "1:30" gives 1 and "30", ":45" gives 0 hours,
    // and "1:5" and "1:60" are refused.
    const auto colon = core.find(U':');
    if (colon == Text::npos || core.find(U':', colon + 1) != Text::npos)
        return false;
    std::string h, m;
    for (std::size_t i = 0; i < core.size(); ++i) {
        if (i == colon)
            continue;
        const int v = digitValue(core[i]);
        if (v < 0)
            return false;
        (i < colon ? h : m).push_back(static_cast<char>('0' + v));
    }
    // A string comparison is enough here because m holds exactly two ASCII digits.
    if (m.size() != 2 || m >= "60")
        return false;
    d.integer = h.empty() ? "0" : h;
    minutes = m;
    return true;
}

// Bounds the significant integer digits, counted without leading zeros.
constexpr std::size_t MaxIntegerDigits = 15;

} // namespace

// The examples are formatted at each call, so they follow the current locale and the user's
// currency symbol.
std::string NumberEntry::formMessage(Kind kind)
{
    switch (kind) {
    case Kind::Amount:
        return replaced(ModelFormatters::localized("Enter an amount such as %1."),
                        ModelFormatters::amountForDisplay(Decimal::fromParts(123456, -2)));
    case Kind::Quantity:
        return replaced(ModelFormatters::localized("Enter a number such as %1."),
                        ModelFormatters::decimalForDisplay(Decimal::fromParts(12345, -1)));
    case Kind::Percentage:
        return replaced(ModelFormatters::localized("Enter a percentage such as %1."),
                        ModelFormatters::decimalForDisplay(Decimal::fromParts(196, -1)));
    case Kind::Hours:
        return replaced(ModelFormatters::localized("Enter hours as %1 or %2."), "1:30",
                        ModelFormatters::decimalForDisplay(Decimal::fromParts(15, -1)));
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

NumberEntry::Result NumberEntry::read(std::string_view typed, Kind kind, bool negativeAllowed)
{
    Text t = toText(typed);
    trim(t);
    // Blank input returns status Empty with no message, so a cleared field is not an error.
    if (t.empty())
        return {};
    // The locale is looked up on every call, so a locale pinned for tests takes effect at once.
    const auto symbols = symbolsFor(ModelFormatters::localeName());
    const Symbols& s = *symbols;
    const DisplaySettings settings = ModelFormatters::displaySettings();

    // The user's currency symbol comes before the locale's symbol and ISO code, and so is tried
    // first. Hours has no affix.
    std::vector<Text> affixes; // besides the sign
    if (kind == Kind::Amount) {
        if (settings.currencySymbol && !settings.currencySymbol->empty())
            affixes.push_back(toText(*settings.currencySymbol));
        affixes.insert(affixes.end(), s.currency.begin(), s.currency.end());
    } else if (kind == Kind::Percentage) {
        affixes = s.percent;
    } else if (kind == Kind::Quantity) {
        affixes.push_back(toText(settings.mileageUnit));
    }

    // "-$12", "$-12", "12 €", "-12,50 €", "19.6%", "12.5 km".
    bool negative = false, sign = false, affix = false;
    // Two rounds let sign and affix come in either order: "-$12" loses both in round 0, while
    // "$-12" loses "$" in round 0 and "-" in round 1. Each is taken at most once.
    for (int round = 0; round < 2; ++round) {
        if (!sign && takeFront(t, s.minus))
            negative = sign = true;
        else if (!sign && takeFront(t, s.plus))
            sign = true;
        if (!affix && takeFront(t, affixes))
            affix = true;
    }
    // A trailing affix is looked for only when none stood in front: "12 €" loses "€", but in "$12
    // $" the second "$" stays and readCore refuses it.
    if (!affix && takeBack(t, affixes))
        affix = true;
    // A sign or affix alone, such as "-" or "€", leaves nothing to read.
    if (t.empty())
        return refused(formMessage(kind));

    Digits d;
    std::string minutes;
    // Only Hours accepts a colon; in any other kind it makes split refuse the text.
    if (kind == Kind::Hours && t.find(U':') != Text::npos) {
        if (!readHoursAndMinutes(t, d, minutes))
            return refused(formMessage(kind));
    } else {
        switch (readCore(t, s, d)) {
        case CoreRead::Ok: break;
        case CoreRead::Unreadable: return refused(formMessage(kind));
        case CoreRead::Ambiguous:
            // An ambiguous text gets its own message, naming the locale's decimal sign.
            return refused(replaced(ModelFormatters::localized("Write decimals with \u201c%1\u201d, as in %2."),
                                    utf8Of(s.decimal),
                                    ModelFormatters::decimalForDisplay(Decimal::fromParts(12345, -1))));
        }
    }
    // "000123" counts 3 integer digits; an all-zero integer counts 0.
    const auto firstDigit = d.integer.find_first_not_of('0');
    const std::size_t integerDigits = firstDigit == std::string::npos ? 0 : d.integer.size() - firstDigit;
    if (integerDigits > MaxIntegerDigits)
        return refused(ModelFormatters::localized("This number is too large."));
    // Significant integer digits plus every fraction digit, trailing zeros included, must fit
    // Decimal::MaxDigits.
    if (integerDigits + d.fraction.size() > static_cast<std::size_t>(Decimal::MaxDigits))
        return refused(ModelFormatters::localized("This number has too many digits."));

    Result r = readValue(d.integer + (d.fraction.empty() ? "" : "." + d.fraction));
    if (!r.isRead())
        return refused(formMessage(kind));
    // Minutes are added as a Decimal fraction of an hour: "1:30" gives 1 + 30/60 = 1.5.
    if (!minutes.empty())
        r.value = r.value + Decimal(std::stoi(minutes)) / Decimal(60);
    // "-0" reads as 0 and is accepted even where negatives are not allowed.
    if (negative && !r.value.isZero()) {
        if (!negativeAllowed)
            return refused(ModelFormatters::localized("Enter a value of 0 or more."));
        r.value = -r.value;
    }
    return r;
}

} // namespace zorv
