#pragma once

#include "store/record.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace zorv {

class Mediator;

// The validator's errors as the text of an "Error" alert: a refusal's reason as it stands, each
// field's message after the field's member name, one per line.
QString validatorMessage(const nlohmann::json& errors);

// The record's validator asked whether it may be deleted: empty when it may, else why not.
QString deleteRefusalOf(Mediator& mediator, const RecordPtr& record);

} // namespace zorv
