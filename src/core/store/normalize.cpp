/*
 * Folds text for name lookup and search. It decomposes the text to NFD with ICU, drops every
 * combining mark and every white-space or line and paragraph separator, lower-cases what is left
 * with root-locale rules, and returns UTF-8. Empty input returns at once.
 */
#include "store/normalize.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zorv {

std::string normalize(std::string_view text)
{
    if (text.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If ICU cannot give the NFD instance or cannot normalize, the undecomposed text is used.
    // Marks inside precomposed letters then stay, but the result is still stripped and
    // lower-cased.
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
    if (U_FAILURE(status))
        decomposed = source;

    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        // Advances by the UTF-16 length of the code point, so a surrogate pair is read and tested
        // as one character.
        i += U16_LENGTH(c);
        int8_t type = u_charType(c);
        if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK)
            continue;
        if (u_isUWhiteSpace(c) || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
            continue;
        kept.append(c);
    }
    // The root locale keeps the case mapping the same whatever the process locale is.
    kept.toLower(icu::Locale::getRoot());
    std::string out;
    kept.toUTF8String(out);
    return out;
}

} // namespace zorv
