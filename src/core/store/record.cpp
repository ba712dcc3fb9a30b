/*
 * Holds one object's field values and link state inside an ObjectContext. values_ and toOne_ are
 * filled by the context through ensureLoaded, and each to-many set is loaded on first use through
 * memberIDs. Setters coerce the value to the field's type, skip values equal to the current one
 * and report real changes to the context through markChanged. Link changes also update the inverse
 * side in memory when that side's set is already loaded, and many-to-many changes go to the
 * context as join changes. Without a context, uri() returns an empty string and loading throws
 * logic_error.
 */
#include "store/record.h"

#include "store/context.h"

#include <stdexcept>

namespace zorv {

namespace {

// Brings a value into the alternative that the field's type keeps, so that equal values
// compare equal whichever way they were set.
// Texts and bytes already of the field's kind are moved through, not copied.
Value coerce(Value&& v, FieldType type, const std::string& entity, const std::string& field)
{
    // A null value passes through for every field type. Otherwise, an alternative that cannot be
    // brought over throws invalid_argument naming entity.field.
    if (isNull(v))
        return std::move(v);
    auto wrong = [&]() -> Value {
        throw std::invalid_argument(entity + "." + field + " cannot hold " + describe(v));
    };
    switch (type) {
    case FieldType::String:
        if (std::holds_alternative<std::string>(v))
            return std::move(v);
        return wrong();
    case FieldType::Boolean:
        if (auto b = std::get_if<bool>(&v))
            return *b;
        if (auto i = std::get_if<std::int64_t>(&v))
            return *i != 0;
        return wrong();
    case FieldType::Int32:
    case FieldType::Int64:
        if (auto i = std::get_if<std::int64_t>(&v))
            return type == FieldType::Int32 ? std::int64_t(static_cast<std::int32_t>(*i)) : *i;
        if (auto b = std::get_if<bool>(&v))
            return std::int64_t(*b ? 1 : 0);
        return wrong();
    case FieldType::Float:
        // Only text, bytes and dates are refused; every other alternative goes through
        // numericValue and storedFloat.
        if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v) || std::holds_alternative<Date>(v))
            return wrong();
        return storedFloat(*numericValue(v));
    case FieldType::Decimal:
        if (auto d = std::get_if<Decimal>(&v))
            return *d;
        if (auto i = std::get_if<std::int64_t>(&v))
            return Decimal(*i);
        if (auto d = std::get_if<double>(&v))
            return Decimal::fromDouble(*d);
        return wrong();
    case FieldType::Date:
        if (auto d = std::get_if<Date>(&v))
            return *d;
        // A number becomes a Date built directly from that number.
        if (auto d = std::get_if<double>(&v))
            return Date{*d};
        if (auto i = std::get_if<std::int64_t>(&v))
            return Date{static_cast<double>(*i)};
        return wrong();
    case FieldType::Bytes:
        if (std::holds_alternative<Bytes>(v))
            return std::move(v);
        // A text becomes its bytes unchanged.
        if (auto s = std::get_if<std::string>(&v))
            return Bytes(s->begin(), s->end());
        return wrong();
    }
    // Reached only for a type value outside the listed cases; the value is kept as given.
    return std::move(v);
}

} // namespace

// The vectors are sized from the entity, so field and link indexes address them directly. Each
// to-many entry starts unset, meaning not loaded.
Record::Record(ObjectContext* context, const EntityDef& entity, ObjectID id)
    : context_(context), entity_(&entity), id_(id), values_(entity.fields.size()), toOne_(entity.links.size()),
      toMany_(entity.links.size())
{
}

std::string Record::uri() const { return context_ ? context_->store()->uriFor(id_) : std::string(); }

// Field and to-one differences count only once the record is loaded, by comparing against the
// committed_ and committedToOne_ snapshots. Insertion, deletion and relationship changes count at
// any time.
bool Record::hasChanges() const
{
    return inserted_ || deleted_ || relationshipsChanged_ || (loaded_ && (values_ != committed_ || toOne_ != committedToOne_));
}

// An inserted record is valid without a lookup. Otherwise the table is queried by primary key, and
// a missing row is remembered in removed_ so later calls answer false without querying. reset()
// lets the prepared statement run again.
bool Record::isValid()
{
    if (removed_ || !context_)
        return false;
    if (inserted_)
        return true;
    auto& st = context_->connection().prepare("SELECT 1 FROM " + entity_->table + " WHERE Z_PK = ?");
    st.bind(1, id_.pk);
    bool exists = st.step();
    st.reset();
    if (!exists)
        removed_ = true;
    return exists;
}

void Record::ensureLoaded()
{
    if (!context_)
        throw std::logic_error(entity_->name + " record is no longer part of an object context");
    if (loaded_)
        return;
    context_->loadRecord(*this);
}

void Record::markChanged()
{
    if (context_)
        context_->recordChanged(*this);
}

// The field name is checked before loading, so a bad name throws without touching the store.
const Value& Record::value(std::string_view field)
{
    int idx = entity_->fieldIndex(field);
    if (idx < 0)
        throw std::invalid_argument(entity_->name + " has no field \"" + std::string(field) + "\"");
    ensureLoaded();
    return values_[static_cast<size_t>(idx)];
}

// Coercion happens before loading, so a value of the wrong kind throws with nothing loaded. An
// equal value produces no change notification.
void Record::setValue(std::string_view field, Value v)
{
    int idx = entity_->fieldIndex(field);
    if (idx < 0)
        throw std::invalid_argument(entity_->name + " has no field \"" + std::string(field) + "\"");
    const FieldDef& def = entity_->fields[static_cast<size_t>(idx)];
    Value coerced = coerce(std::move(v), def.type, entity_->name, def.name);
    ensureLoaded();
    if (values_[static_cast<size_t>(idx)] == coerced)
        return;
    values_[static_cast<size_t>(idx)] = std::move(coerced);
    markChanged();
}

std::optional<std::string> Record::string(std::string_view field)
{
    if (auto s = std::get_if<std::string>(&value(field)))
        return *s;
    return std::nullopt;
}

std::optional<Decimal> Record::decimal(std::string_view field)
{
    const Value& v = value(field);
    if (auto d = std::get_if<Decimal>(&v))
        return *d;
    if (auto n = numericValue(v))
        return Decimal::fromDouble(*n);
    return std::nullopt;
}

std::optional<double> Record::real(std::string_view field) { return numericValue(value(field)); }

std::optional<Date> Record::date(std::string_view field)
{
    if (auto d = std::get_if<Date>(&value(field)))
        return *d;
    return std::nullopt;
}

// Only int64 and bool values give a result; a double or Decimal gives nullopt.
std::optional<std::int64_t> Record::integer(std::string_view field)
{
    const Value& v = value(field);
    if (auto i = std::get_if<std::int64_t>(&v))
        return *i;
    if (auto b = std::get_if<bool>(&v))
        return *b ? 1 : 0;
    return std::nullopt;
}

// Missing or non-numeric values read as 0 or false. intValue truncates toward zero, so 2.9 becomes
// 2 and -2.9 becomes -2.
bool Record::boolValue(std::string_view field) { return numericValue(value(field)).value_or(0) != 0; }
std::int64_t Record::intValue(std::string_view field) { return static_cast<std::int64_t>(numericValue(value(field)).value_or(0)); }
double Record::doubleValue(std::string_view field) { return numericValue(value(field)).value_or(0); }

// A null ObjectID means the link has no target. Otherwise the context supplies the record for that
// id.
RecordPtr Record::link(std::string_view name)
{
    int idx = entity_->linkIndex(name);
    if (idx < 0 || entity_->links[static_cast<size_t>(idx)].kind != LinkKind::ToOne)
        throw std::invalid_argument(entity_->name + " has no to-one link \"" + std::string(name) + "\"");
    ensureLoaded();
    const ObjectID& id = toOne_[static_cast<size_t>(idx)];
    if (id.isNull())
        return nullptr;
    return context_->objectWithID(id);
}

// After checking the target's entity and context, stores the new id. If the link has an inverse,
// it then removes this record from the old target's inverse set and adds it to the new target's.
// An inverse set that is not yet loaded is left alone, but that target is still flagged and
// reported as changed. Setting the same target again does nothing.
void Record::setLink(std::string_view name, const RecordPtr& target)
{
    int idx = entity_->linkIndex(name);
    if (idx < 0 || entity_->links[static_cast<size_t>(idx)].kind != LinkKind::ToOne)
        throw std::invalid_argument(entity_->name + " has no to-one link \"" + std::string(name) + "\"");
    const LinkDef& l = entity_->links[static_cast<size_t>(idx)];
    if (target && target->entity().number != l.target)
        throw std::invalid_argument(entity_->name + "." + l.name + " cannot link to a " + target->entityName());
    if (target && target->context() != context_)
        throw std::invalid_argument("records of different object contexts cannot be linked");
    ensureLoaded();
    ObjectID old = toOne_[static_cast<size_t>(idx)];
    ObjectID now = target ? target->objectID() : ObjectID{};
    if (old == now)
        return;
    toOne_[static_cast<size_t>(idx)] = now;
    markChanged();
    if (l.inverse.empty())
        return;
    const EntityDef& targetDef = Schema::instance().entity(l.target);
    size_t inverseIdx = static_cast<size_t>(targetDef.linkIndex(l.inverse));
    auto adjust = [&](const ObjectID& id, bool add) {
        if (id.isNull())
            return;
        RecordPtr r = context_->objectWithID(id);
        if (auto& set = r->toMany_[inverseIdx]) {
            if (add)
                set->insert(id_);
            else
                set->erase(id_);
        }
        r->relationshipsChanged_ = true;
        context_->recordChanged(*r);
    };
    adjust(old, false);
    adjust(now, true);
}

// Resolves each member id through the context, in the set's ObjectID order.
std::vector<RecordPtr> Record::linked(std::string_view name)
{
    const int idx = toManyLinkIndex(name);
    // Checked here because memberIDs uses context_ to load the set.
    if (!context_)
        throw std::logic_error(entity_->name + " record is no longer part of an object context");
    const auto& set = memberIDs(static_cast<size_t>(idx));
    std::vector<RecordPtr> out;
    out.reserve(set.size());
    for (const auto& id : set)
        out.push_back(context_->objectWithID(id));
    return out;
}

int Record::toManyLinkIndex(std::string_view name) const
{
    int idx = entity_->linkIndex(name);
    if (idx < 0 || entity_->links[static_cast<size_t>(idx)].kind == LinkKind::ToOne)
        throw std::invalid_argument(entity_->name + " has no to-many link \"" + std::string(name) + "\"");
    return idx;
}

// The loaded set stays in toMany_, so later calls return the same set, and the link methods edit
// it in place.
std::set<ObjectID>& Record::memberIDs(size_t linkIndex)
{
    auto& set = toMany_[linkIndex];
    if (!set)
        set = context_->loadToMany(*this, entity_->links[linkIndex]);
    return *set;
}

// A null member is ignored once the link name has been checked. For a ToMany link, the member's
// to-one inverse is set to this record, and setLink updates this record's set if it is loaded. Any
// other to-many kind inserts the pair into both loaded sets and reports a join change. Adding a
// member that is already present does nothing.
void Record::addLinked(std::string_view name, const RecordPtr& member)
{
    const int idx = toManyLinkIndex(name);
    const LinkDef& l = entity_->links[static_cast<size_t>(idx)];
    if (!member)
        return;
    if (member->entity().number != l.target)
        throw std::invalid_argument(entity_->name + "." + l.name + " cannot hold a " + member->entityName());
    // The context check for this case happens inside setLink.
    if (l.kind == LinkKind::ToMany) {
        member->setLink(l.inverse, shared_from_this());
        return;
    }
    if (member->context() != context_)
        throw std::invalid_argument("records of different object contexts cannot be linked");
    auto& set = memberIDs(static_cast<size_t>(idx));
    if (!set.insert(member->objectID()).second)
        return;
    size_t inverseIdx = static_cast<size_t>(member->entity().linkIndex(l.inverse));
    if (auto& other = member->toMany_[inverseIdx])
        other->insert(id_);
    // Both records are flagged and reported, since both sides of a join change.
    relationshipsChanged_ = member->relationshipsChanged_ = true;
    context_->joinChanged(l, id_, member->objectID(), true);
    markChanged();
    context_->recordChanged(*member);
}

// For a ToMany link, the member's to-one is cleared only when it points at this record, so
// removing a non-member does nothing. Any other kind erases the pair from both loaded sets and
// reports a join removal; a member that is not in the set is ignored.
void Record::removeLinked(std::string_view name, const RecordPtr& member)
{
    const int idx = toManyLinkIndex(name);
    const LinkDef& l = entity_->links[static_cast<size_t>(idx)];
    if (!member)
        return;
    if (l.kind == LinkKind::ToMany) {
        if (member->link(l.inverse).get() == this)
            member->setLink(l.inverse, nullptr);
        return;
    }
    auto& set = memberIDs(static_cast<size_t>(idx));
    if (set.erase(member->objectID()) == 0)
        return;
    size_t inverseIdx = static_cast<size_t>(member->entity().linkIndex(l.inverse));
    if (auto& other = member->toMany_[inverseIdx])
        other->erase(id_);
    relationshipsChanged_ = member->relationshipsChanged_ = true;
    context_->joinChanged(l, id_, member->objectID(), false);
    markChanged();
    context_->recordChanged(*member);
}

// Follows to-one links for every part but the last. A link without a target, or an unknown final
// field, gives an empty Value instead of throwing, but an unknown link name still throws from
// link(). hold keeps each intermediate record alive while current points at it.
Value Record::valueAtPath(std::string_view path)
{
    Record* current = this;
    RecordPtr hold;
    while (true) {
        auto dot = path.find('.');
        if (dot == std::string_view::npos) {
            if (current->entity_->fieldIndex(path) < 0)
                return {};
            return current->value(path);
        }
        hold = current->link(path.substr(0, dot));
        if (!hold)
            return {};
        current = hold.get();
        path.remove_prefix(dot + 1);
    }
}

// Every part, the last included, must be a to-one link. A link with no target part way along ends
// the walk with nullptr.
RecordPtr Record::linkAtPath(std::string_view path)
{
    RecordPtr current = shared_from_this();
    while (current) {
        auto dot = path.find('.');
        current = current->link(path.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        path.remove_prefix(dot + 1);
    }
    return current;
}

} // namespace zorv
