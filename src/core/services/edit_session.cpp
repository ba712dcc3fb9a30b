/*
 * Carries one record's add or edit through a worker context of its own. add or edit makes the
 * draft and snapshots it as a dictionary, and hasChanges compares the draft's current dictionary
 * with that snapshot. save judges the draft, then writes through each service's create or update
 * call: first the records made in pickers, then the draft. Each service answers through a callback
 * into a JSON value, which EditResult turns into saved, unchanged or refused. remove works apart
 * from any session, copying the record into a fresh context before deleting it.
 */
#include "services/edit_session.h"

#include "services/mediator_factory.h"
#include "store/context.h"

#include <stdexcept>

namespace zorv {

namespace {

nlohmann::json dictionaryOf(Mediator& m, const RecordPtr& record)
{
    // A draft the mediator cannot convert (it throws a logic_error) gives null. hasChanges and
    // save read that null as "no snapshot" and treat the draft as changed.
    try {
        return m.convertToDictionary(record);
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

// Success needs an object whose "status" is exactly "OK". A null answer, left when a service never
// called back, counts as failure, as does any other status.
bool isOk(const nlohmann::json& answer) { return answer.is_object() && answer.value("status", "") == "OK"; }

} // namespace

EditResult EditResult::refused(nlohmann::json errors)
{
    EditResult r;
    r.outcome = Outcome::Refused;
    r.errors = std::move(errors);
    return r;
}

// Wraps a plain reason under "reason_fmt", the member a service's own refusal uses, so callers
// read both the same way.
EditResult EditResult::refusedFor(const std::string& reason) { return refused(nlohmann::json{{"reason_fmt", reason}}); }

// Order of the cases: "OK" wins, then the service's own reason_fmt is passed on unchanged, and
// only then the fallback. For example {"status":"ERR"} without reason_fmt is refused with the
// fallback reason.
EditResult EditResult::fromAnswer(const nlohmann::json& answer, const std::string& fallbackReason)
{
    if (isOk(answer))
        return EditResult{};
    if (answer.is_object() && answer.contains("reason_fmt"))
        return refused(nlohmann::json{{"reason_fmt", answer["reason_fmt"]}});
    return refusedFor(fallbackReason);
}

// Every session takes a new context from the factory, so its draft and picker-made records stay
// apart from other contexts until a service writes them.
EditSession::EditSession(Mediator& mediator, Mode mode)
    : mediator_(mediator), mode_(mode), context_(MediatorFactory::instance().newManagedObjectContext())
{
}

EditSession::~EditSession() = default;

std::unique_ptr<EditSession> EditSession::add(Mediator& mediator)
{
    // The constructor is private, hence the plain new rather than make_unique.
    std::unique_ptr<EditSession> s(new EditSession(mediator, Mode::Add));
    s->draft_ = mediator.createDraftLocalStoredObjectInContext(*s->context_);
    // The snapshot is taken at once, so hasChanges is false until something changes, unless the
    // draft cannot be converted.
    s->initial_ = dictionaryOf(mediator, s->draft_);
    return s;
}

std::unique_ptr<EditSession> EditSession::edit(Mediator& mediator, const RecordPtr& record, nlohmann::json& errors)
{
    // A null record gives nothing and leaves errors untouched. A record that has no draft in the
    // new context also gives nothing, as does one the validator refuses; only the refusal passes
    // errors to the validator.
    if (!record)
        return nullptr;
    std::unique_ptr<EditSession> s(new EditSession(mediator, Mode::Edit));
    s->draft_ = Mediator::getDraftObjectForLocalStoredObject(record, *s->context_);
    if (!s->draft_ || !mediator.validator().allowEditing(s->draft_, errors))
        return nullptr;
    s->initial_ = dictionaryOf(mediator, s->draft_);
    return s;
}

// Collects, once each by pointer, the linked records that were inserted in this context and are
// not deleted. The order is the draft's own course, then the task's course, then the task, then
// the tags. A course that is both the draft's and its task's is therefore listed once, before the
// task.
std::vector<std::pair<Mediator*, RecordPtr>> EditSession::createdLinks() const
{
    std::vector<std::pair<Mediator*, RecordPtr>> out;
    auto& f = MediatorFactory::instance();
    auto add = [&](Mediator& m, const RecordPtr& r) {
        if (!r || !r->isInserted() || r->isDeleted())
            return;
        for (const auto& [service, known] : out)
            if (known == r)
                return;
        out.emplace_back(&m, r);
    };
    const EntityDef& e = draft_->entity();
    // Each link is read only when the draft's entity defines it.
    RecordPtr task = e.link("relatedTask") ? draft_->link("relatedTask") : nullptr;
    if (e.link("relatedProject"))
        add(f.projectMediator(), draft_->link("relatedProject"));
    if (task) {
        add(f.projectMediator(), task->link("relatedProject"));
        add(f.taskMediator(), task);
    }
    if (e.link("relatedTags"))
        for (const auto& tag : draft_->linked("relatedTags"))
            add(f.tagMediator(), tag);
    return out;
}

bool EditSession::hasChanges() const
{
    // A missing snapshot or any picker-made record counts as a change, whatever the fields compare
    // as.
    if (initial_.is_null() || !createdLinks().empty())
        return true;
    return dictionaryOf(mediator_, draft_) != initial_;
}

void EditSession::takeSnapshot() { initial_ = dictionaryOf(mediator_, draft_); }

EditResult EditSession::save(const std::string& fallbackReason, const AfterWrite& afterWrite, bool pendingElsewhere)
{
    const auto created = createdLinks();
    nlohmann::json previous = nlohmann::json::object(), changedValues = nlohmann::json::object();
    // The diff is computed only when editing with a snapshot. processDictionaries fills previous
    // and changedValues, and the update below sends just those.
    if (mode_ == Mode::Edit && !initial_.is_null()) {
        Mediator::processDictionaries(initial_, mediator_.convertToDictionary(draft_), previous, changedValues);
        if (changedValues.empty() && created.empty() && !pendingElsewhere)
            return EditResult{EditResult::Outcome::Unchanged, nlohmann::json::object()};
    }
    nlohmann::json errors = nlohmann::json::object();
    Validator& validator = mediator_.validator();
    bool allowed;
    if (check_) {
        allowed = check_(validator, draft_, errors);
    } else {
        allowed = mode_ == Mode::Add ? validator.allowCreating(draft_, errors) : validator.allowEditing(draft_, errors);
        allowed = allowed && validator.validate(draft_, errors);
    }
    if (!allowed)
        return EditResult::refused(std::move(errors));

    // The answer starts as success so that an edit with nothing of the draft to write passes the
    // check below. That is an edit whose only changes are picker records or something pending
    // elsewhere.
    nlohmann::json answer = nlohmann::json{{"status", "OK"}};
    auto processor = [&answer](const nlohmann::json& a) { answer = a; };
    for (const auto& [service, record] : created) {
        // Cleared before every call: a service that never invokes the processor leaves null, which
        // isOk counts as a failure.
        answer = nullptr;
        service->createEntity(record, processor);
        if (!isOk(answer))
            return EditResult::fromAnswer(answer, fallbackReason);
    }
    if (mode_ == Mode::Add) {
        answer = nullptr;
        mediator_.createEntity(draft_, processor);
    } else if (!changedValues.empty() || initial_.is_null()) {
        answer = nullptr;
        mediator_.updateEntity(draft_, changedValues, previous, processor);
    }
    if (!isOk(answer))
        return EditResult::fromAnswer(answer, fallbackReason);
    // An afterWrite whose answer is not "OK" turns the whole save into a refusal, although the
    // draft itself was already written.
    if (afterWrite) {
        answer = afterWrite();
        if (!isOk(answer))
            return EditResult::fromAnswer(answer, fallbackReason);
    }
    return EditResult{};
}

EditResult EditSession::remove(Mediator& mediator, const RecordPtr& record, const std::string& fallbackReason)
{
    auto context = MediatorFactory::instance().newManagedObjectContext();
    // The record is fetched by objectID into a fresh context. A null record, or one that context
    // cannot find, is refused with the fallback reason before any service call.
    RecordPtr copy = record ? context->existingObjectWithID(record->objectID()) : nullptr;
    if (!copy)
        return EditResult::refusedFor(fallbackReason);
    // Left null if deleteEntity never calls back, which fromAnswer turns into a refusal with the
    // fallback reason.
    nlohmann::json answer;
    mediator.deleteEntity(copy, [&answer](const nlohmann::json& a) { answer = a; });
    return EditResult::fromAnswer(answer, fallbackReason);
}

} // namespace zorv
