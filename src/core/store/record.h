#pragma once

#include "store/schema.h"
#include "store/value.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

class ObjectContext;
class Record;
using RecordPtr = std::shared_ptr<Record>;

// One record of an entity, owned by an object context. Fields are loaded on first
// access (a record not yet loaded is a fault) and changes are kept until the
// context saves. Every field may be absent.
class Record : public std::enable_shared_from_this<Record> {
public:
    Record(ObjectContext* context, const EntityDef& entity, ObjectID id);

    const EntityDef& entity() const { return *entity_; }
    const std::string& entityName() const { return entity_->name; }
    ObjectID objectID() const { return id_; }
    ObjectContext* context() const { return context_; }
    // The object URI; temporary until the first save.
    std::string uri() const;

    bool isInserted() const { return inserted_; }
    bool isDeleted() const { return deleted_; }
    bool isFault() const { return !loaded_; }
    bool hasChanges() const;
    // False once the record was removed from the store (by a save or by another context).
    bool isValid();

    // Fields by name. Throws std::invalid_argument for a name the entity does not have.
    const Value& value(std::string_view field);
    void setValue(std::string_view field, Value v);
    bool has(std::string_view field) { return !zorv::isNull(value(field)); }

    std::optional<std::string> string(std::string_view field);
    std::optional<Decimal> decimal(std::string_view field);
    std::optional<double> real(std::string_view field);
    std::optional<Date> date(std::string_view field);
    std::optional<std::int64_t> integer(std::string_view field);
    // Scalar readings: absent reads as 0 / false.
    bool boolValue(std::string_view field);
    std::int64_t intValue(std::string_view field);
    double doubleValue(std::string_view field);

    // To-one links. Setting one keeps the inverse to-many set of the old and new target in step.
    RecordPtr link(std::string_view name);
    void setLink(std::string_view name, const RecordPtr& target);
    // To-many and many-to-many links, as a set ordered by identity.
    std::vector<RecordPtr> linked(std::string_view name);
    void addLinked(std::string_view name, const RecordPtr& member);
    void removeLinked(std::string_view name, const RecordPtr& member);

    // Key path through to-one links ("relatedProject.relatedClient.name"): a field value, or
    // for a path ending on a link, nothing (use linkAtPath).
    Value valueAtPath(std::string_view path);
    RecordPtr linkAtPath(std::string_view path);

private:
    friend class ObjectContext;
    void ensureLoaded();
    void markChanged();
    // The identities in a to-many link, loaded once; no records are made for them.
    std::set<ObjectID>& memberIDs(size_t linkIndex);
    // Index of a to-many or many-to-many link; throws for any other name.
    int toManyLinkIndex(std::string_view name) const;

    ObjectContext* context_;
    const EntityDef* entity_;
    ObjectID id_;
    bool loaded_ = false;
    bool inserted_ = false;
    bool deleted_ = false;
    bool removed_ = false; // gone from the store
    bool relationshipsChanged_ = false;
    std::vector<Value> values_;
    std::vector<Value> committed_;
    std::vector<ObjectID> toOne_; // by link index; null id when absent
    std::vector<ObjectID> committedToOne_;
    std::vector<std::optional<std::set<ObjectID>>> toMany_; // by link index, loaded lazily
};

} // namespace zorv
