#pragma once

#include "store/record.h"
#include "store/schema.h"
#include "store/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorv::cli {

// One FIELD=VALUE of `add` or `set`, checked against the entity. Links hold their URIs
// until the store resolves them. Edit values (preTaxAmount, nameForUpdate, ...) keep their
// dependent fields in step when applied.
struct Assignment {
    enum class Kind { Field, ToOne, ToMany, EditValue } kind = Kind::Field;
    std::string name; // field, link or edit value name
    Value value;      // Field and EditValue
    std::vector<std::string> uris; // ToOne (zero or one) and ToMany
};

// Parses the assignments of one command, in the order given. `name`/`desc` also set the folded
// normalizedName/normalizedDesc. An empty VALUE clears the field, link or edit value.
// Throws UsageError.
std::vector<Assignment> parseAssignments(const EntityDef& entity, const std::vector<std::string>& args, size_t first);

// Text to a field value of that type; throws UsageError naming the field.
Value parseValue(const FieldDef& field, std::string_view text);

// A date as "yyyy-MM-dd" (the UTC day) or "yyyy-MM-ddTHH:mm:ssZ".
std::optional<Date> parseDate(std::string_view text);

// One JSON object of a record: "uri" plus every present field and link, in model order.
std::string recordJson(Record& record);

std::string base64(const Bytes& bytes);

} // namespace zorv::cli
