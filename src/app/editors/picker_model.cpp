/*
 * Drives one picker page at a time for the editing copy of an entry. open() resets all per-visit
 * state, fetches the offered stored records and seeds the checked state from the draft's current
 * link, tag links or tax rate. rowList() builds the row sequence; rows() adds the checked and
 * italic flags; choose() and createNew() index into or add to that same sequence, so all three
 * must stay in step. Choices change only picker state until apply() writes them to the draft and
 * reloads the editor. Records created in the editing context are deleted again by apply() or
 * dropCreated() when they end up not chosen.
 */
#include "picker_model.h"
#include "services/edit_session.h"

#include "entry_editor_model.h"
#include "format/model_formatters.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "store/context.h"
#include "store/normalize.h"
#include "store/predicate.h"

#include <set>

namespace zorv {

namespace {

// A null record gives a null QString; a record without a name gives an empty one.
QString nameOf(const RecordPtr& r) { return r ? QString::fromStdString(r->string("name").value_or("")) : QString(); }
// Typed names and stored names both pass through normalize, so they meet on the same map key; tags
// are deduplicated and matched only by these keys.
std::string key(const QString& name) { return normalize(name.toStdString()); }
// Dereferences the record, so callers must pass a non-null one.
std::string key(const RecordPtr& r) { return normalize(r->string("name").value_or("")); }
// An absent rate formats as zero. Rates are compared through this display text, so two decimals
// that format alike count as equal.
QString rateText(const std::optional<Decimal>& rate)
{
    return QString::fromStdString(ModelFormatters::decimalForDisplay(rate ? *rate : Decimal(0)));
}
// Absent, zero and NaN all count as "no rate", which is what checks the "None" row.
bool isZero(const std::optional<Decimal>& d) { return !d || d->isZero() || d->isNaN(); }

Mediator& childMediator(PickerModel::Kind kind)
{
    auto& f = MediatorFactory::instance();
    // TaxRate breaks out of the switch to the final return, as does any value not listed.
    switch (kind) {
    case PickerModel::Course: return f.projectMediator();
    case PickerModel::Task: return f.taskMediator();
    case PickerModel::Tags: return f.tagMediator();
    case PickerModel::TaxRate: break;
    }
    return f.taxRateMediator();
}

} // namespace

PickerModel::PickerModel(QObject* parent) : QObject(parent) {}
PickerModel::~PickerModel() = default;

bool PickerModel::open(EntryEditorModel* editor, int code, bool immediate)
{
    if (!editor || !editor->session())
        return false;
    Kind kind;
    // Unknown row codes return false before any picker state is touched.
    switch (code) {
    case EntryEditorModel::Course: kind = Course; break;
    case EntryEditorModel::Task: kind = Task; break;
    case EntryEditorModel::Tags: kind = Tags; break;
    case EntryEditorModel::TaxRate: kind = TaxRate; break;
    default: return false;
    }
    // Only this overload sets editor_; the session overload keeps whatever an earlier call stored,
    // and apply() reloads that editor.
    editor_ = editor;
    open(*editor->session(), kind, immediate);
    return true;
}

void PickerModel::open(EditSession& session, Kind kind, bool immediate)
{
    const RecordPtr& edited = session.draft();
    ObjectContext& context = session.context();
    kind_ = kind;
    edited_ = edited;
    context_ = &context;
    immediate_ = immediate;
    search_.clear();
    createText_.clear();
    choice_ = created_ = nullptr;
    chosenExisting_ = typedNew_ = noneChecked_ = createChecked_ = touched_ = false;
    selected_.clear();
    createdTags_.clear();
    original_ = chosenRate_ = std::nullopt;
    fetch();
    // Taken right after the fetch with an emptied search, so searchVisible follows the unfiltered
    // count rather than later search results.
    offeredCount_ = int(offered_.size());

    if (kind == Tags) {
        // Seeds selected_ from the draft's tag links; tags inserted on an earlier visit also go to
        // createdTags_, so they get "created" rows and are dropped if deselected.
        for (const auto& t : edited_->linked("relatedTags")) {
            selected_[key(t)] = t;
            if (t->isInserted())
                createdTags_[key(t)] = t;
        }
    } else if (kind == TaxRate) {
        original_ = derived::taxRateForUpdate(edited_);
        chosenRate_ = original_;
        extraRow_ = false;
        // A non-zero draft rate that equals no offered rate's value gets an "extra" row; e.g. 7.5
        // with offered rates 5 and 10 sets extraRow_.
        if (!isZero(original_)) {
            extraRow_ = true;
            for (const auto& r : offered_)
                if (r->decimal("value") == original_)
                    extraRow_ = false;
        }
    } else {
        RecordPtr current = edited_->link(field());
        choice_ = current;
        // No current link means the "None" row starts checked.
        noneChecked_ = !current;
        if (current && current->isInserted()) {
            // Created by an earlier visit: it stays the choice, shown in the name field.
            created_ = current;
            createChecked_ = true;
            createText_ = nameOf(current);
        }
    }
    emit changed();
}

// Names the link that apply() reads and writes; the tax-rate path goes through the derived helpers
// instead.
std::string PickerModel::field() const
{
    switch (kind_) {
    case Course: return "relatedProject";
    case Task: return "relatedTask";
    case Tags: return "relatedTags";
    case TaxRate: break;
    }
    return "taxRateForUpdate";
}

QString PickerModel::title() const
{
    // Indexed by Kind, so the order must match the enum values 0 to 3.
    static const char* titles[] = {"Course", "Task", "Tags", "Tax Rate"};
    return QString::fromLatin1(titles[kind_]);
}

void PickerModel::fetch()
{
    auto& f = MediatorFactory::instance();
    offered_.clear();
    // With no configured factory nothing is offered.
    if (!f.isConfigured())
        return;
    Predicate base;
    switch (kind_) {
    case Course: base = Predicate::parse("(complete == 0 OR complete == NULL) AND entityDeleted = 0"); break;
    case Tags:
    case TaxRate: base = Predicate::parse("entityDeleted = 0"); break;
    case Task: {
        RecordPtr course = edited_->link("relatedProject");
        if (course) {
            // The draft's course is looked up in the main context by ID; a course that is inserted
            // or not found there leaves offered_ empty.
            RecordPtr stored = course->isInserted() ? nullptr : f.context().existingObjectWithID(course->objectID());
            if (!stored)
                return; // a course created in this editor has no tasks yet
            base = Predicate::parse("entityDeleted = 0 AND (percentageComplete < 100 OR percentageComplete = NULL) AND relatedProject=%@",
                                    {stored});
        } else {
            base = Predicate::parse("entityDeleted = 0 AND (percentageComplete < 100 OR percentageComplete = NULL)");
        }
        break;
    }
    }
    // The search narrows every kind except TaxRate.
    if (!search_.isEmpty() && kind_ != TaxRate)
        base = Predicate::conjunction(base, Predicate::parse("normalizedName LIKE %@", {Mediator::stringToSearchTerm(search_.toStdString())}));
    offered_ = childMediator(kind_).performFetchByName(base).all();
}

void PickerModel::setSearchText(const QString& text)
{
    // An unchanged text skips the refetch and the signal.
    if (text == search_)
        return;
    search_ = text;
    fetch();
    emit changed();
}

std::vector<PickerModel::Row> PickerModel::rowList() const
{
    // Order: "none" (Task and TaxRate only), the offered records, then for TaxRate the optional
    // extra row; for Tags the created tags in key order; last "create" for all kinds but TaxRate.
    // E.g. Task with two offered records gives none, record, record, create.
    std::vector<Row> out;
    if (kind_ == Task || kind_ == TaxRate)
        out.push_back({"none", nullptr, QStringLiteral("None"), Decimal(0)});
    for (const auto& r : offered_) {
        if (kind_ == TaxRate) {
            auto value = r->decimal("value");
            QString percent = QString::fromStdString(ModelFormatters::percentageForDisplay(value));
            QString name = nameOf(r);
            // The label is "name - percent", or just the percent when the rate has no name.
            out.push_back({"record", r, name.isEmpty() ? percent : QStringLiteral("%1 - %2").arg(name, percent), value});
        } else {
            out.push_back({"record", r, nameOf(r), std::nullopt});
        }
    }
    if (kind_ == TaxRate) {
        if (extraRow_)
            out.push_back({"extra", nullptr, QString::fromStdString(ModelFormatters::percentageForDisplay(original_)), original_});
        return out;
    }
    if (kind_ == Tags)
        for (const auto& [k, t] : createdTags_)
            out.push_back({"created", t, nameOf(t), std::nullopt});
    out.push_back({"create", nullptr, QStringLiteral("Create new"), std::nullopt});
    return out;
}

QVariantList PickerModel::rows() const
{
    QVariantList out;
    const QString choiceName = nameOf(choice_);
    for (const auto& r : rowList()) {
        bool checked = false;
        if (kind_ == TaxRate)
            checked = r.kind == "none" ? isZero(chosenRate_) : !isZero(chosenRate_) && rateText(r.rate) == rateText(chosenRate_);
        else if (kind_ == Tags)
            checked = (r.kind == "record" || r.kind == "created") && selected_.count(key(r.name));
        else if (r.kind == "none")
            checked = noneChecked_;
        else if (r.kind == "create")
            checked = createChecked_;
        else
            checked = !noneChecked_ && !createChecked_ && choice_ && r.name == choiceName;
        out << QVariantMap{{"name", r.name},
                           {"kind", r.kind},
                           {"checked", checked},
                           {"italic", r.kind == "create" || (kind_ == TaxRate && r.kind == "none")}};
    }
    return out;
}

RecordPtr PickerModel::copyInContext(const RecordPtr& record) const
{
    // Records from another context are swapped for their draft copy in the editing context; null
    // records and those already there come back unchanged.
    return record && record->context() != context_ ? Mediator::getDraftObjectForLocalStoredObject(record, *context_) : record;
}

bool PickerModel::choose(int row)
{
    // Rebuilds the same row list rows() showed, so the index lines up only while offered_ is
    // unchanged between the two calls.
    auto list = rowList();
    if (row < 0 || row >= int(list.size()))
        return false;
    const Row& r = list[row];
    if (r.kind == "create")
        return false;
    if (kind_ == Tags) {
        // Toggles by normalized name; adding stores the editing-context copy. Tags return false so
        // the page stays open, and are written only in immediate mode.
        std::string k = key(r.name);
        if (selected_.count(k))
            selected_.erase(k);
        else
            selected_[k] = copyInContext(r.record);
        touched_ = true;
        if (immediate_)
            apply();
        emit changed();
        return false;
    }
    if (kind_ == TaxRate) {
        // "None" sets a zero rate; other rows take their own rate, the extra row included.
        chosenRate_ = r.kind == "none" ? Decimal(0) : *r.rate;
    } else {
        choice_ = r.record;
        // The "None" row has no record, so this also checks "None".
        noneChecked_ = !r.record;
        createChecked_ = false;
        chosenExisting_ = true;
    }
    // Single choices are applied at once, whatever the immediate flag.
    apply();
    emit changed();
    return true;
}

void PickerModel::createNew(const QString& text)
{
    // Tax rates cannot be created, and text that normalizes to empty is ignored.
    if (kind_ == TaxRate || key(text).empty())
        return;
    // Matching runs over every offered record, not only those the search shows.
    QString search = search_;
    search_.clear();
    fetch();
    // On duplicate keys emplace keeps the first record.
    std::map<std::string, RecordPtr> byKey;
    for (const auto& r : offered_)
        byKey.emplace(key(r), r);

    if (kind_ == Tags) {
        // Each name reuses a stored tag's context copy or a tag created earlier; only a name not
        // yet selected gets a new draft tag.
        for (const auto& name : derived::tagStringToNameArray(text.toStdString())) {
            std::string k = normalize(name);
            if (k.empty())
                continue;
            if (auto it = byKey.find(k); it != byKey.end()) {
                selected_[k] = copyInContext(it->second);
            } else if (auto made = createdTags_.find(k); made != createdTags_.end()) {
                selected_[k] = made->second;
            } else if (!selected_.count(k)) {
                RecordPtr tag = childMediator(Tags).createDraftLocalStoredObjectInContext(*context_);
                derived::setNameForUpdate(tag, name);
                createdTags_[k] = tag;
                selected_[k] = tag;
            }
        }
        touched_ = true;
        createText_.clear();
        if (immediate_)
            apply();
    } else if (auto it = byKey.find(key(text)); it != byKey.end()) {
        choice_ = it->second;
        chosenExisting_ = true;
        typedNew_ = false;
        noneChecked_ = createChecked_ = false;
        createText_.clear();
        dropCreated(nullptr);
    } else {
        // The created record is reused and renamed, so typing "Alg" and then "Algebra" leaves one
        // record named "Algebra".
        if (!created_)
            created_ = childMediator(kind_).createDraftLocalStoredObjectInContext(*context_);
        derived::setNameForUpdate(created_, text.toStdString());
        choice_ = created_;
        typedNew_ = true;
        noneChecked_ = false;
        createChecked_ = true;
        createText_ = text;
    }
    // Restores the user's search and refetches, so the rows again match what the search field
    // shows.
    search_ = search;
    fetch();
    emit changed();
}

void PickerModel::dropCreated(const RecordPtr& keep)
{
    // apply() passes the choice as keep, so the created record survives only while it is chosen.
    if (created_ && created_ != keep) {
        context_->deleteObject(created_);
        created_ = nullptr;
    }
}

bool PickerModel::sameTagsAsField() const
{
    // Compares by object ID sets, so order and name keys do not matter.
    std::set<ObjectID> now, chosen;
    for (const auto& t : edited_->linked("relatedTags"))
        now.insert(t->objectID());
    for (const auto& [k, t] : selected_)
        chosen.insert(t->objectID());
    return now == chosen;
}

void PickerModel::apply()
{
    if (!edited_)
        return;
    if (kind_ == TaxRate) {
        // Writes only when the display texts differ; updating original_ keeps a second apply from
        // rewriting the same rate.
        Decimal before = original_.value_or(Decimal(0)), after = chosenRate_.value_or(Decimal(0));
        if (rateText(before) != rateText(after)) {
            derived::setTaxRateForUpdate(edited_, after);
            original_ = after;
        }
    } else if (kind_ == Tags) {
        // The whole tag set is replaced, and only after a toggle or typed name changed it.
        if (touched_ && !sameTagsAsField()) {
            for (const auto& t : edited_->linked("relatedTags"))
                edited_->removeLinked("relatedTags", t);
            for (const auto& [k, t] : selected_)
                edited_->addLinked("relatedTags", t);
        }
        // Created tags that are no longer selected are deleted from the editing context and
        // forgotten.
        for (auto it = createdTags_.begin(); it != createdTags_.end();) {
            if (selected_.count(it->first)) {
                ++it;
            } else {
                context_->deleteObject(it->second);
                it = createdTags_.erase(it);
            }
        }
        touched_ = false;
    } else {
        RecordPtr current = edited_->link(field());
        // A typed name always counts; a picked row counts only when null-ness or name differs from
        // the current link. E.g. current "A" and choice "B" writes; current none and "None" picked
        // does not.
        bool changedValue = typedNew_ || (chosenExisting_ && (!current != !choice_ || nameOf(current) != nameOf(choice_)));
        if (changedValue) {
            // A created record already lives in the editing context; anything else is copied in.
            RecordPtr value = choice_ == created_ ? created_ : copyInContext(choice_);
            edited_->setLink(field(), value);
            if (kind_ == Course) {
                // A task's own course picker has no task field to clear. A task named in this edit
                // belonged to the course before; it goes too, or it would be stored with the entry, unasked.
                if (edited_->entity().link("relatedTask")) {
                    RecordPtr task = edited_->link("relatedTask");
                    edited_->setLink("relatedTask", nullptr);
                    if (task && task->isInserted())
                        context_->deleteObject(task);
                }
            } else if (value && !value->link("relatedProject"))
                value->setLink("relatedProject", edited_->link("relatedProject"));
        }
        // Runs even when nothing was written, so a name typed and then abandoned for another row
        // is deleted.
        dropCreated(choice_);
        chosenExisting_ = typedNew_ = false;
    }
    if (editor_)
        editor_->reload();
}

} // namespace zorv
