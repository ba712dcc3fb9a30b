#pragma once

// Building blocks of the wire records: reference keys, the conditional updates that apply an
// undo record, and the text readings they rely on.

#include "format/decimal.h"
#include "store/record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::wire {

using Json = nlohmann::json;

// ---- Temporary keys
// When the referenced record exists and the member is absent or empty, names the record by its
// object URI under "x_coredata_id-" + member.
void checkAndFixUnresolvedKey(const RecordPtr& referenced, const std::string& keyMember, Json& dict);
// Drops the name member when the temporary-key entry is there and the referenced record still
// has queued operations of its own.
void pruneExtraNameFields(const RecordPtr& referenced, const std::string& keyMember, const std::string& nameMember,
                          Json& dict);

// ---- Text readings of undo values
// Leading white space skipped; Y/y/T/t, or a digit 1-9 after an optional sign and zeros.
bool boolFromText(std::string_view text);
// The leading integer (0 when there is none), saturated at the 32-bit limits.
std::int32_t leadingInt32(std::string_view text);
std::int64_t leadingInt64(std::string_view text);
// The leading decimal number in C notation (0 when there is none).
double leadingDouble(std::string_view text);

// ---- Conditional updates: a missing member changes nothing, a present null clears the field.
// The field may be one of the edit values nameForUpdate, descForUpdate and quantityForUpdate,
// written by their own rules.
void conditionalUpdateString(const RecordPtr& record, const Json& dict, const std::string& member, const std::string& field);
void conditionalUpdateBool(const RecordPtr& record, const Json& dict, const std::string& member, const std::string& field);
void conditionalUpdateNumberInteger(const RecordPtr& record, const Json& dict, const std::string& member,
                                    const std::string& field);
void conditionalUpdateNumberLongLong(const RecordPtr& record, const Json& dict, const std::string& member,
                                     const std::string& field);
void conditionalUpdateNumberFloat(const RecordPtr& record, const Json& dict, const std::string& member,
                                  const std::string& field);
void conditionalUpdateNumberDecimal(const RecordPtr& record, const Json& dict, const std::string& member,
                                    const std::string& field);
void conditionalUpdateDate(const RecordPtr& record, const Json& dict, const std::string& member, const std::string& field);
// The link named `link` is set to the record of `entityName` whose key is the member's text. An
// empty text or null clears the link; a key that no local record has leaves it unchanged.
void conditionalUpdateKey(const RecordPtr& record, const Json& dict, const std::string& member, const std::string& link,
                          const std::string& entityName);
// The tag set becomes exactly the tags named by the text, creating missing tags. Empty names are
// dropped, so an empty text clears the tags.
void conditionalUpdateTags(const RecordPtr& record, const Json& dict, const std::string& member);

} // namespace zorv::wire
