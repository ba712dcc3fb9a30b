#pragma once

#include "store/record.h"
#include "store/schema.h"
#include "store/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace zorv::cli {

// One FIELD=VALUE of `add` or `set`, checked against the entity. Links hold their URIs
// until the store resolves them.
struct Assignment {
    enum class Kind { Field, ToOne, ToMany } kind = Kind::Field;
    std::string name; // field or link name
    Value value;      // Field
    std::vector<std::string> uris; // ToOne (zero or one) and ToMany
};

// Parses the assignments of one command. `name`/`desc` (and nameForUpdate/descForUpdate)
// also set the folded normalizedName/normalizedDesc. An empty VALUE clears the field or link.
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
