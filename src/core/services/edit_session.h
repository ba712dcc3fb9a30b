#pragma once

#include "services/mediator.h"
#include "store/record.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

class ObjectContext;

// What a save or a delete came to.
struct EditResult {
    enum class Outcome { Saved, Unchanged, Refused };
    Outcome outcome = Outcome::Saved;
    // On refusal: the validator's messages by field key, or the service's reason as "reason_fmt".
    nlohmann::json errors = nlohmann::json::object();

    bool ok() const { return outcome != Outcome::Refused; }
    static EditResult refused(nlohmann::json errors);
    static EditResult refusedFor(const std::string& reason);
    // A service's answer: saved on "OK", else refused with its reason, or the fallback.
    static EditResult fromAnswer(const nlohmann::json& answer, const std::string& fallbackReason);
};

// One record being added or edited: a worker context of its own, the draft in it, what the draft
// held when the edit began, and the records made in pickers along the way. Nothing reaches the
// store before save(); dropping the session drops the edit.
class EditSession {
public:
    enum class Mode { Add, Edit };

    // A new record of the mediator's entity.
    static std::unique_ptr<EditSession> add(Mediator& mediator);
    // An editable copy of a stored record; nothing when the validator refuses editing it (the
    // reason in `errors`).
    static std::unique_ptr<EditSession> edit(Mediator& mediator, const RecordPtr& record, nlohmann::json& errors);

    ~EditSession();
    EditSession(const EditSession&) = delete;
    EditSession& operator=(const EditSession&) = delete;

    Mode mode() const { return mode_; }
    Mediator& mediator() const { return mediator_; }
    ObjectContext& context() const { return *context_; }
    const RecordPtr& draft() const { return draft_; }

    // Records the draft links to that exist only in this session (made in a picker): courses
    // before the tasks that belong to them, then tags.
    std::vector<std::pair<Mediator*, RecordPtr>> createdLinks() const;
    // Whether a save would write anything of the draft or of its links.
    bool hasChanges() const;
    // What the draft holds now is where the edit starts (after an opener's presets: the day, the
    // course), so that leaving it unchanged asks nothing.
    void takeSnapshot();

    // How the draft is judged before it is written; by default the validator's allowCreating or
    // allowEditing, then validate.
    using Check = std::function<bool(Validator&, const RecordPtr&, nlohmann::json& errors)>;
    void setCheck(Check check) { check_ = std::move(check); }

    // Runs once the draft was written (an expense's photo); its answer counts as the save's.
    using AfterWrite = std::function<nlohmann::json()>;
    // The records made in pickers are created through their own services first, so that in sync
    // mode their Creates are queued before the operation that names them; then the draft is
    // created, or updated with only the fields that changed. `pendingElsewhere`: something
    // besides the draft waits to be written (a photo), so an unchanged draft still saves.
    EditResult save(const std::string& fallbackReason, const AfterWrite& afterWrite = {}, bool pendingElsewhere = false);

    // Deletes a stored record through its service, from a context of its own.
    static EditResult remove(Mediator& mediator, const RecordPtr& record, const std::string& fallbackReason);

private:
    EditSession(Mediator& mediator, Mode mode);

    Mediator& mediator_;
    Mode mode_;
    std::unique_ptr<ObjectContext> context_;
    RecordPtr draft_;
    nlohmann::json initial_; // null when the draft could not be read as a dictionary
    Check check_;
};

} // namespace zorv
