#pragma once

#include "store/context.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace zorv {

// The rules checked before a record is created, edited or deleted. Field errors are keyed by
// the wire member name; refusals by "reason_fmt". The entity services never refuse a change
// themselves: callers ask here first (allowCreating/allowEditing, then validate; allowDeleting).
class Validator {
public:
    virtual ~Validator() = default;
    virtual bool validate(const RecordPtr& record, nlohmann::json& errors);
    virtual bool allowCreating(const RecordPtr& record, nlohmann::json& errors);
    virtual bool allowEditing(const RecordPtr& record, nlohmann::json& errors);
    virtual bool allowDeleting(const RecordPtr& record, nlohmann::json& errors);

    // Matches in the given context, its unsaved records included, in no particular order.
    static std::vector<RecordPtr> performFetch(std::string_view entityName, ObjectContext& context, const Predicate& predicate);
};

// The validator of an entity's service.
std::unique_ptr<Validator> makeValidator(std::string_view entityName);

} // namespace zorv
