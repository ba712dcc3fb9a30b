#pragma once

#include "store/context.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zorv {

// The texts that explain a failed queued operation to the user: a one-line title, the
// explanation drawn from the service's answer, and what a revert would do. Every text passes
// through the interface's translation table.
class OperationDescriptions {
public:
    using Json = nlohmann::json;

    // Display name of an operation type as the entity's service names it (only courses archive).
    static std::string localizedOperationType(const std::string& entity, int operationType);
    static std::string localizedServerResponseType(int responseType);
    static std::string localizedEntityClass(const std::string& entity);

    // "Invalid operation: Time (Create)".
    static std::string getOperationErrorDescription(const RecordPtr& operation);
    // The explanation of a refused answer for a record of that kind. The record (may be null) names
    // an attachment's owner, whose key member the service reports errors under.
    static std::string responseToErrorMessage(const std::string& entity, const Json& answer,
                                              const RecordPtr& record = nullptr);
    // The explanation followed by what a revert does to the operation's record (looked up in the
    // context); a communication error is explained alone.
    static std::string getOperationRevertDescription(const RecordPtr& operation, ObjectContext& context);
    static std::string revertErrorMessage(const std::string& explanation, const std::string& revertText);
};

} // namespace zorv
