#pragma once

#include "store/record.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace zorv {

// The JSON records one entity exchanges with the cloud service.
class WireRecords {
public:
    virtual ~WireRecords() = default;
    // The change record: member name -> text.
    virtual nlohmann::json convertToDictionary(const RecordPtr& record) const = 0;
    // The parameters of a Create: the change record with temporary keys for unconfirmed references.
    virtual nlohmann::json serialize(const RecordPtr& record) const = 0;
    // The parameters of an Update: the changed values with the reference keys the service needs.
    virtual nlohmann::json addKeysOnUpdate(const RecordPtr& record, const nlohmann::json& changed) const = 0;
    // Applies an undo record (previous values of an update) to the record.
    virtual void conditionalUpdateLocalStoredObject(const RecordPtr& record, const nlohmann::json& undo) const = 0;
};

// The wire records of an entity, or nullptr for entities the service does not exchange.
const WireRecords* wireRecordsFor(std::string_view entityName);

} // namespace zorv
