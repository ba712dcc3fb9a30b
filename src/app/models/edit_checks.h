#pragma once

#include "store/record.h"

#include <QString>
#include <QVariantList>
#include <nlohmann/json.hpp>

namespace zorv {

class Mediator;

// The validator's errors as the text of an "Error" alert, in people's words: each field's
// message says what to do ("Choose a course."), in the order the fields stand on the screens,
// each once; a refusal's reason names the course or task as the screens do.
QString validatorMessage(const nlohmann::json& errors);

// The rows whose typed text could not be read, as "Label: what to type", one per line; empty
// when every field was read.
QString unreadFieldsMessage(const QVariantList& rows);

// The record's validator asked whether it may be deleted: empty when it may, else why not.
QString deleteRefusalOf(Mediator& mediator, const RecordPtr& record);

} // namespace zorv
