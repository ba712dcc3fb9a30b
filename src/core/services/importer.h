#pragma once

// The merge of the service's lists (and of records returned by single operations) into the store.

#include "services/mediator.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace zorv {

struct ImportResult {
    // False when the answer was unusable or a batch could not be saved: the records of the failed
    // batch are not stored and the sync date is left as it was.
    bool ok = true;
    std::string error;
    // The answer itself was unusable (not JSON, not an object, no list of the entity): nothing
    // was stored.
    bool badAnswer = false;
    // Records of the entity itself; stubs of courses, tasks, clients and tags are not counted.
    size_t created = 0;
    size_t updated = 0;
    size_t deleted = 0;
    // Records without their key field, not objects at all, or nested too deeply, left out of the
    // merge. The sync date does not advance past an answer that had any.
    size_t skipped = 0;
    bool syncDateStored = false;
};

// "deleted" is the text "true", a true boolean or a non-zero number.
bool isImportedObjectDeleted(const nlohmann::json& listRecord);

// Merges one answer ({list name: [records], "modification_date": text}) with the entity's service.
// `main`: the list is the service's own (deep reading, sync date stored); `isImport`: the merge runs
// in the given worker context, else in the main context.
// The text is read twice, once to check it (nothing is stored from a broken answer) and once
// record by record as the merge goes, so memory does not grow with the list; numbers are read
// from their own digits, so decimals are exact. The stream must be able to seek back. Of list
// records sharing a key the last one is the record.
ImportResult processObjects(Mediator& mediator, std::istream& answer, bool main, bool isImport,
                            ObjectContext* workerContext);
// The same for an answer already parsed (a record returned by an operation, wrapped as a list).
ImportResult processObjects(Mediator& mediator, const nlohmann::json& answer, bool main, bool isImport,
                            ObjectContext* workerContext);

// What a pull does with one list answer: a new worker context, the merge, the context released.
// `entity` is the entity name ("TimeEntry") or the service's list name ("time_cells").
ImportResult importListAnswer(std::string_view entity, std::istream& answer);
ImportResult importListAnswer(std::string_view entity, const nlohmann::json& answer);

} // namespace zorv
