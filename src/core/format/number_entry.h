#pragma once

#include "format/decimal.h"

#include <string>
#include <string_view>

namespace zorv {

// Reads a number that a person typed into a field, in the user's locale and in the forms the
// screens show: the locale's decimal sign and grouping (or spaces) as separators, the currency
// symbol of the settings or the locale before or after an amount, a percent sign after a
// percentage, the mileage unit after a quantity, h:mm for hours, blanks around any of them.
// A text is read whole or refused: there is no partial value.
//
// A lone '.' or ',' that is not the locale's decimal sign is read as the decimal sign when it
// cannot be a group separator there ("12,50" in English is 12.5; "2,500" is 2500). Where it could
// be either ("1.234" in French, which groups with spaces), the text is refused.
class NumberEntry {
public:
    enum class Kind {
        Amount,     // money: the currency symbol may stand before or after
        Quantity,   // a plain number, the mileage unit may follow
        Percentage, // a percent figure (19.6), the percent sign may follow or precede
        Hours,      // decimal hours or h:mm
    };

    struct Result {
        enum class Status { Empty, Read, Refused };
        Status status = Status::Empty; // Empty: nothing but blanks was typed
        Decimal value;                 // when Read
        std::string message;           // when Refused: what to type, in the user's language

        bool isRead() const { return status == Status::Read; }
        bool isRefused() const { return status == Status::Refused; }
    };

    // Negative values only where the field allows them; otherwise a minus sign is refused.
    static Result read(std::string_view text, Kind kind, bool negativeAllowed = false);

    // The refusal message of a kind, with an example in the user's locale.
    static std::string formMessage(Kind kind);
};

} // namespace zorv
