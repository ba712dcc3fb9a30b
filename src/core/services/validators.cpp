#include "services/validator.h"

namespace zorv {

bool Validator::validate(const RecordPtr& record, nlohmann::json&) { return record != nullptr; }
bool Validator::allowCreating(const RecordPtr& record, nlohmann::json&) { return record != nullptr; }
bool Validator::allowEditing(const RecordPtr& record, nlohmann::json&) { return record != nullptr; }
bool Validator::allowDeleting(const RecordPtr& record, nlohmann::json&) { return record != nullptr; }

std::vector<RecordPtr> Validator::performFetch(std::string_view entityName, ObjectContext& context, const Predicate& predicate)
{
    return context.fetchAll(FetchRequest(std::string(entityName), predicate));
}

std::unique_ptr<Validator> makeValidator(std::string_view) { return std::make_unique<Validator>(); }

} // namespace zorv
