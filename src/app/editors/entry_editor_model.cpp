/*
 * Runs an entry screen in three modes: "view" shows the stored record, while "edit" and "add" work
 * on a draft held in an EditSession's worker context. rows() rebuilds the whole row list from the
 * current entry on every call, and each changed signal copies it into rowModel_. Values reach the
 * draft through setText, setTimes, setDay, choose and setPhoto; text that cannot be read stays in
 * fieldErrors_ and never reaches the draft. save first commits pending typed texts and refuses if
 * any are unread. It then validates and stores through the session, creates a new photo through
 * the attachment service, and deletes removed stored photos only after that succeeds. leaveEditing
 * runs before any new record, draft or close, so an unsaved photo file and the old session never
 * outlive their edit.
 */
#include "entry_editor_model.h"

#include "format/datetime.h"
#include "format/model_formatters.h"
#include "format/number_entry.h"
#include "models/edit_checks.h"
#include "models/row_texts.h"
#include "services/derived_values.h"
#include "services/mediator_factory.h"
#include "services/validators.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/predicate.h"
#include "sync/attachments.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QImage>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace zorv {

namespace {

// A NaN value also gives an empty text. The result is used as a row's editText, so a zero field
// opens blank rather than showing "0".
QString decimalText(const std::optional<Decimal>& value)
{
    // A money, quantity or rate field that holds zero starts empty.
    return value && !value->isZero() && !value->isNaN() ? qstr(ModelFormatters::decimalForDisplay(*value)) : QString();
}

// The "error" key always starts empty; rows() fills it in afterwards from fieldErrors_.
QVariantMap row(int code, const QString& label, const QString& value, const QString& editor, const QString& editText = {},
                const QString& placeholder = {})
{
    return {{"code", code}, {"label", label}, {"value", value}, {"editor", editor}, {"editText", editText},
            {"placeholder", placeholder}, {"error", QString()}};
}

// What a typed row holds, for the reading of its text.
std::optional<NumberEntry::Kind> numberKind(int code)
{
    // Codes not listed here (course, task, times, description, date, tags, photo) give nullopt, so
    // setText skips number reading for them.
    switch (code) {
    case EntryEditorModel::Hours: return NumberEntry::Kind::Hours;
    case EntryEditorModel::PreTaxAmount:
    case EntryEditorModel::MileageRate:
    case EntryEditorModel::Amount: return NumberEntry::Kind::Amount;
    case EntryEditorModel::TaxRate: return NumberEntry::Kind::Percentage;
    case EntryEditorModel::Quantity:
    case EntryEditorModel::StartOdometer:
    case EntryEditorModel::EndOdometer: return NumberEntry::Kind::Quantity;
    default: return std::nullopt;
    }
}

} // namespace

// rowModel_ has this as its Qt parent, so it is deleted with the model.
EntryEditorModel::EntryEditorModel(QObject* parent) : QObject(parent), rowModel_(new RowListModel(this))
{
    // Every change rebuilds all rows and passes them through typed_, which holds texts given by
    // typing() but not yet given by setText.
    connect(this, &EntryEditorModel::changed, this, [this] { rowModel_->setRows(typed_.applied(rows())); });
    // Currency, unit and time formats of the rows follow the settings.
    auto& center = NotificationCenter::defaultCenter();
    // Any settings change re-emits changed, so the currency symbol and mileage unit labels are
    // read again.
    settingsObserver_ = ObserverHandle(center, center.addObserver(notifications::SettingsWereChanged, nullptr,
                                                                  [this](const Notification&) { emit changed(); }));
}

// Marks a service call in progress until its answer is in.
struct EntryEditorModel::BusyScope {
    // The destructor clears busy even when the guarded call leaves by an exception.
    explicit BusyScope(EntryEditorModel& m) : model(m) { model.setBusy(true); }
    ~BusyScope() { model.setBusy(false); }
    EntryEditorModel& model;
};

void EntryEditorModel::setBusy(bool busy)
{
    // busyChanged fires only on a real change, so nested or repeated calls emit nothing extra.
    if (busy_ == busy)
        return;
    busy_ = busy;
    emit busyChanged();
}
EntryEditorModel::~EntryEditorModel() = default;

// The draft while editing or adding; otherwise the stored record. Null when nothing is open.
RecordPtr EntryEditorModel::entry() const { return draft_ ? draft_ : record_; }

Mediator* EntryEditorModel::mediator() const
{
    RecordPtr e = entry();
    // Null when nothing is open or when the factory has no service for the entity.
    return e ? MediatorFactory::instance().getMediatorForEntityNamed(e->entityName()) : nullptr;
}

QString EntryEditorModel::uri() const { return record_ ? qstr(record_->uri()) : QString(); }

bool EntryEditorModel::isMileage() const
{
    RecordPtr e = entry();
    return e && e->entityName() == "Expense" && e->intValue("expenseType") == 1;
}

bool EntryEditorModel::hasTaxRate() const
{
    RecordPtr e = entry();
    // Mileage expenses never get tax rows. A stored nonzero rate shows them even when no tax rates
    // exist; otherwise any undeleted tax rate is enough.
    if (!e || e->entityName() != "Expense" || isMileage())
        return false;
    auto rate = e->decimal("taxRate");
    if (rate && !rate->isZero())
        return true;
    return taxRatesExist();
}

bool EntryEditorModel::taxRatesExist() const
{
    // This is a store count on every call, and one rows() pass can reach it twice, through
    // hasTaxRate and taxRow.
    return MediatorFactory::instance().taxRateMediator().countEntitiesForPredicate(Predicate::parse("entityDeleted = 0")) > 0;
}

QString EntryEditorModel::title() const
{
    RecordPtr e = entry();
    if (!e)
        return {};
    // Add mode titles by entity kind. View and edit titles come from derived::projectTask.
    if (mode_ == "add") {
        if (e->entityName() == "TimeEntry")
            return QStringLiteral("Add Time");
        return e->entityName() == "Expense" ? QStringLiteral("Add Expense") : QStringLiteral("Add Event");
    }
    return qstr(derived::projectTask(e));
}

QVariantList EntryEditorModel::rows() const
{
    QVariantList out;
    RecordPtr e = entry();
    if (!e)
        return out;
    // True for "edit" and "add". In view mode, empty optional rows are left out.
    const bool editing = mode_ != "view";
    const std::string& kind = e->entityName();
    RecordPtr course = e->link("relatedProject");
    RecordPtr task = e->link("relatedTask");
    // Shown, the course and task rows lead to their own screens.
    auto linkRow = [&](int code, const QString& label, const RecordPtr& target, const QString& detailKind) {
        QVariantMap r = row(code, label, target ? qstr(target->string("name")) : QString(), "picker");
        if (!editing && target) {
            r["detailKind"] = detailKind;
            r["detailUri"] = qstr(target->uri());
        }
        return r;
    };
    out << linkRow(Course, "Course", course, QStringLiteral("courses"));
    if (editing || task)
        out << linkRow(Task, "Task", task, QStringLiteral("tasks"));

    auto amountNonZero = [&] {
        auto a = e->decimal("amount");
        return a && !a->isZero();
    };
    // When a start time is stored, the hours text gets the start and end times appended in
    // parentheses. The editText is blank for absent or zero hours.
    if (kind == "TimeEntry") {
        QString hours = qstr(derived::hoursForDisplay(e));
        if (e->has("startTime"))
            hours = QStringLiteral("%1 (%2 - %3)").arg(hours, qstr(derived::startTimeForDisplay(e)), qstr(derived::endTimeForDisplay(e)));
        auto h = e->real("hours");
        out << row(Hours, "Hours", hours, "hours", h && *h != 0 ? qstr(ModelFormatters::hoursForDisplay(*h)) : QString());
        // Separate start and end rows appear only while editing in a wide window. A missing time
        // shows "Optional" and sets the row's optional flag.
        if (editing && wide_) {
            auto start = derived::startTimeForDisplay(e), end = derived::endTimeForDisplay(e);
            QVariantMap s = row(StartTime, "Start time", start ? qstr(*start) : QStringLiteral("Optional"), "start");
            QVariantMap en = row(EndTime, "End time", end ? qstr(*end) : QStringLiteral("Optional"), "end");
            s["optional"] = !start;
            en["optional"] = !end;
            out << s << en;
        }
    } else if (kind == "Expense") {
        // With a symbol, placeholders read like "Amount (€)"; with no symbol set, the plain label
        // is used.
        QString symbol = qstr(UserSettings::instance().currencySymbol().value_or(""));
        auto money = [&](const QString& label) { return symbol.isEmpty() ? label : QStringLiteral("%1 (%2)").arg(label, symbol); };
        if (isMileage()) {
            const QString unit = qstr(UserSettings::instance().mileageUnitLabel());
            out << row(Quantity, unit, qstr(derived::quantityForDisplay(e)), "decimal", decimalText(derived::quantityForUpdate(e)));
            auto startValue = e->decimal("startValue");
            // Odometer rows always show while editing, but in view mode only when a nonzero start
            // value is stored.
            if (editing || (startValue && !startValue->isZero())) {
                const QString odometer = QStringLiteral("%1 (%2)").arg(unit, QStringLiteral("Optional"));
                out << row(StartOdometer, "Start", qstr(derived::startValueMileageForDisplay(e)), "decimal", decimalText(startValue),
                           odometer);
                out << row(EndOdometer, "End", qstr(derived::endValueMileageForDisplay(e)), "decimal", decimalText(derived::endValue(e)),
                           odometer);
            }
            if (editing || amountNonZero())
                out << row(MileageRate, UserSettings::instance().mileageUnit().value_or("km") == "km" ? "Rate per km" : "Rate per mile",
                           qstr(derived::mileageRateForDisplay(e)), "decimal", decimalText(derived::mileageRate(e)));
            // The mileage total uses editor "none" because it is derived, and setText ignores
            // Amount on mileage entries.
            if (editing || amountNonZero())
                out << row(Amount, "Total amount", qstr(derived::amountForDisplay(e)), "none");
        } else {
            // The rate is picked from the service's tax rates; without any it is typed.
            auto taxRow = [&] {
                if (taxRatesExist())
                    return row(TaxRate, "Tax rate", qstr(derived::taxRateForDisplay(e)), "picker");
                return row(TaxRate, "Tax rate", qstr(derived::taxRateForDisplay(e)), "decimal", decimalText(e->decimal("taxRate")),
                           QStringLiteral("%1 (%)").arg(QStringLiteral("Tax rate")));
            };
            // With a tax rate the order is pre-tax amount, rate, then total. Without one, the
            // amount comes first, and the rate row follows only while editing.
            if (hasTaxRate()) {
                out << row(PreTaxAmount, "Pre-tax amount", qstr(derived::preTaxAmountForDisplay(e)), "decimal",
                           decimalText(derived::preTaxAmount(e)), money("Pre-tax amount"));
                out << taxRow();
                if (editing || amountNonZero())
                    out << row(Amount, "Total amount", qstr(derived::amountForDisplay(e)), "decimal", decimalText(e->decimal("amount")),
                               money("Total amount"));
            } else {
                if (editing || amountNonZero())
                    out << row(Amount, "Amount", qstr(derived::amountForDisplay(e)), "decimal", decimalText(e->decimal("amount")),
                               money("Amount"));
                // An expense without tax offers the rate while edited.
                if (editing)
                    out << taxRow();
            }
        }
    }
    QString desc = qstr(e->string("desc"));
    // Applied only after tags, so the photo row comes last. In view mode the row is left out when
    // the attachment's file is not on disk.
    auto photoRow = [&] {
        if (kind != "Expense" || isMileage())
            return;
        RecordPtr a = attachment();
        auto path = a ? AttachmentManager::fullPathForFile(a->string("localFilename").value_or("")) : std::nullopt;
        const bool fileExists = path && std::filesystem::exists(*path);
        if (!editing && !fileExists)
            return;
        QString shown;
        if (fileExists) {
            // A photo chosen after another in the same edit may get its file name: the address
            // names the record too, so that the picture shown is never the earlier one.
            QUrl url = QUrl::fromLocalFile(QString::fromStdString(path->string()));
            // The query carries a hash of the attachment's URI. Two records sharing a file name
            // then give different addresses, so a cached image is not reused.
            url.setQuery("photo=" + QString::number(qHash(QString::fromStdString(a->uri()))));
            shown = url.toString();
        }
        out << row(Photo, "Photo", shown, "photo");
    };
    if (editing || !desc.isEmpty())
        out << row(Description, "Description", desc, "text", desc);
    out << row(Date, "Date", qstr(derived::dateForDisplay(e)), "date");
    auto tags = derived::tagNames(e);
    if (editing || !tags.empty()) {
        QStringList names;
        for (const auto& t : tags)
            names << qstr(t);
        out << row(Tags, "Tags", names.join(", "), "picker");
    }
    photoRow();
    // A refused field shows the text that was typed, not the draft's value, together with its
    // message.
    for (auto& r : out) {
        QVariantMap m = r.toMap();
        auto failed = fieldErrors_.find(m.value("code").toInt());
        if (failed == fieldErrors_.end())
            continue;
        m["editText"] = failed->second.first;
        m["error"] = failed->second.second;
        r = m;
    }
    return out;
}

// Requires a configured factory and an undeleted record with a service. On any failure the current
// state is left untouched. leaveEditing discards an open draft and session before switching.
bool EntryEditorModel::openRecord(const QString& uri)
{
    auto& f = MediatorFactory::instance();
    if (!f.isConfigured())
        return false;
    RecordPtr r = f.context().existingObjectWithURI(uri.toStdString());
    if (!r || r->isDeleted() || !f.getMediatorForEntityNamed(r->entityName()))
        return false;
    leaveEditing();
    record_ = r;
    mode_ = "view";
    errorText_.clear();
    emit changed();
    return true;
}

// Only the three listed entity kinds are accepted. A dayKey that does not parse dates the draft
// today.
bool EntryEditorModel::startAdd(const QString& entity, const QString& dayKey, const QString& courseUri, const QString& taskUri)
{
    auto& f = MediatorFactory::instance();
    Mediator* m = f.isConfigured() ? f.getMediatorForEntityNamed(entity.toStdString()) : nullptr;
    if (!m || (entity != "TimeEntry" && entity != "Expense" && entity != "LogEvent"))
        return false;
    leaveEditing();
    record_.reset();
    session_ = EditSession::add(*m);
    draft_ = session_->draft();
    auto day = parseUtcDayString(dayKey.toStdString());
    draft_->setValue("dateUTC", zorv::Date{day ? *day : ModelFormatters::utcToday()});
    ObjectContext& context = session_->context();
    // Both links are looked up in the session's worker context, so the draft links only to objects
    // of its own context.
    RecordPtr task = taskUri.isEmpty() ? nullptr : context.existingObjectWithURI(taskUri.toStdString());
    RecordPtr course = courseUri.isEmpty() ? nullptr : context.existingObjectWithURI(courseUri.toStdString());
    // A task given without a course brings the task's own course.
    if (task && !course)
        course = task->link("relatedProject");
    if (course)
        draft_->setLink("relatedProject", course);
    if (task)
        draft_->setLink("relatedTask", task);
    // The snapshot is taken after the date and links are preset on the draft.
    session_->takeSnapshot();
    mode_ = "add";
    errorText_.clear();
    emit changed();
    return true;
}

// An edit left without Save or Cancel (the screen closed over it) leaves nothing behind: a photo
// taken in it goes with its file, and its worker context with it.
void EntryEditorModel::leaveEditing()
{
    // dropUnsavedPhoto must run before draft_ and session_ are reset, because it unlinks the photo
    // from the draft and deletes it in the session's context.
    typed_.clear();
    dropUnsavedPhoto();
    removedPhotos_.clear();
    fieldErrors_.clear();
    draft_.reset();
    session_.reset();
}

bool EntryEditorModel::beginEdit()
{
    // Editing can only start from view mode on an entry that has a service.
    Mediator* m = mediator();
    if (mode_ != "view" || !m)
        return false;
    // EditSession::edit fills errors when the validator refuses; showErrors sets errorText and
    // emits refused.
    nlohmann::json errors = nlohmann::json::object();
    auto session = EditSession::edit(*m, record_, errors);
    if (!session) {
        showErrors(errors);
        return false;
    }
    session_ = std::move(session);
    draft_ = session_->draft();
    mode_ = "edit";
    errorText_.clear();
    emit changed();
    return true;
}

bool EntryEditorModel::hasChanges() const
{
    if (mode_ == "view" || !session_)
        return false;
    // Pending typed text and photo changes count too, because they are not in the session until
    // save commits or stores them.
    return !typed_.empty() || photo_ || !removedPhotos_.empty() || session_->hasChanges();
}

void EntryEditorModel::typing(int code, const QString& text)
{
    if (draft_)
        typed_.set(code, text);
}

bool EntryEditorModel::refuseField(int code, const QString& text, const QString& message)
{
    // Always returns false, so setText can return its result directly.
    fieldErrors_[code] = {text, message};
    emit changed();
    return false;
}

void EntryEditorModel::clearError()
{
    errorText_.clear();
}

bool EntryEditorModel::setText(int code, const QString& text)
{
    // The pending text is cleared first, whether the new value is then accepted or refused.
    typed_.clear(code);
    if (!draft_)
        return false;
    Decimal number;
    if (auto kind = numberKind(code)) {
        const NumberEntry::Result read = NumberEntry::read(text.toStdString(), *kind);
        if (read.isRefused())
            return refuseField(code, text, qstr(read.message));
        // Text that is neither read nor refused (for example an empty field) stores 0, so clearing
        // an Amount field sets the amount to 0.
        number = read.isRead() ? read.value : Decimal(0);
    }
    switch (code) {
    case Hours: draft_->setValue("hours", number.toDouble()); break;
    case PreTaxAmount: derived::setEditValue(draft_, "preTaxAmount", number); break;
    case TaxRate: derived::setEditValue(draft_, "taxRateForUpdate", number); break;
    case Quantity: derived::setEditValue(draft_, "quantityForUpdate", number); break;
    case MileageRate: derived::setEditValue(draft_, "mileageRate", number); break;
    case StartOdometer: draft_->setValue("startValue", number); break;
    case EndOdometer: derived::setEditValue(draft_, "endValue", number); break;
    // On a mileage expense the amount is derived, so nothing is written. The call still counts as
    // success and clears the row's error.
    case Amount:
        if (!isMileage())
            draft_->setValue("amount", number);
        break;
    // An empty description is passed as nullopt rather than an empty string.
    case Description: derived::setDescForUpdate(draft_, text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString())); break;
    case Date:
        // An unreadable date is refused, with today's date in the short format given as the
        // example.
        if (auto day = ModelFormatters::scanDateFromString(text.toStdString()))
            draft_->setValue("dateUTC", zorv::Date{*day});
        else
            return refuseField(code, text, QStringLiteral("Enter a date such as %1.").arg(qstr(ModelFormatters::shortDateForDisplay(ModelFormatters::utcToday()))));
        break;
    // Codes without a typed field return false without touching errors or emitting.
    default: return false;
    }
    // Success clears both the row's own error and the screen-wide error text.
    fieldErrors_.erase(code);
    clearError();
    emit changed();
    return true;
}

void EntryEditorModel::setWide(bool wide)
{
    if (wide == wide_)
        return;
    wide_ = wide;
    emit changed();
}

// Both halves are empty for anything that is not a time entry. The stored start is narrowed to
// int.
std::pair<std::optional<double>, std::optional<int>> EntryEditorModel::times() const
{
    RecordPtr e = entry();
    if (!e || e->entityName() != "TimeEntry")
        return {};
    auto start = e->integer("startTime");
    return {e->real("hours"), start ? std::optional<int>(int(*start)) : std::nullopt};
}

void EntryEditorModel::setTimes(double hours, std::optional<int> startSeconds)
{
    if (!draft_ || draft_->entityName() != "TimeEntry")
        return;
    draft_->setValue("hours", hours);
    // Passing no start clears startTime with an empty Value.
    draft_->setValue("startTime", startSeconds ? Value(std::int64_t(*startSeconds)) : Value());
    fieldErrors_.erase(Hours);
    clearError();
    emit changed();
}

bool EntryEditorModel::hoursPickerOpens() const
{
    RecordPtr e = entry();
    // Returns false for entries of 24 or more hours, and for anything that is not a time entry.
    return e && e->entityName() == "TimeEntry" && e->doubleValue("hours") < 24;
}

QString EntryEditorModel::dayKey() const
{
    RecordPtr e = entry();
    auto d = e ? e->date("dateUTC") : std::nullopt;
    return d ? qstr(utcDayString(d->seconds)) : QString();
}

void EntryEditorModel::setDay(const QString& dayKey)
{
    auto day = parseUtcDayString(dayKey.toStdString());
    // Unlike a typed date, an unparsable key from the picker is ignored silently.
    if (!draft_ || !day)
        return;
    draft_->setValue("dateUTC", zorv::Date{*day});
    fieldErrors_.erase(Date);
    clearError();
    emit changed();
}

RecordPtr EntryEditorModel::attachment() const
{
    // A photo chosen in this edit wins. Otherwise this is the first linked attachment that is not
    // deleted, not flagged entityDeleted and not marked removed.
    if (photo_)
        return photo_;
    RecordPtr e = entry();
    if (!e || e->entityName() != "Expense")
        return nullptr;
    for (const auto& a : e->linked("relatedAttachmentsInfo"))
        if (!a->isDeleted() && !a->boolValue("entityDeleted") && !isRemoved(a))
            return a;
    return nullptr;
}

bool EntryEditorModel::isRemoved(const RecordPtr& photo) const
{
    return std::find(removedPhotos_.begin(), removedPhotos_.end(), photo->objectID()) != removedPhotos_.end();
}

void EntryEditorModel::markStoredPhotosRemoved()
{
    // Marks only attachments that are already stored (not inserted in this edit), and skips ones
    // already marked, so no ID is listed twice. Needs draft_ to be set.
    for (const auto& a : draft_->linked("relatedAttachmentsInfo"))
        if (!a->isInserted() && !a->boolValue("entityDeleted") && !isRemoved(a))
            removedPhotos_.push_back(a->objectID());
}

void EntryEditorModel::deleteStoredPhotos(const std::vector<ObjectID>& photos)
{
    // Each through the attachment service, so that signed in its Delete is queued; the file goes
    // now out of sync mode, else once the service has confirmed the deletion.
    auto& f = MediatorFactory::instance();
    // Each photo gets its own new worker context. Photos that are gone or already deleted are
    // skipped.
    for (const auto& id : photos) {
        auto worker = f.newManagedObjectContext();
        RecordPtr copy = worker->existingObjectWithID(id);
        if (!copy || copy->isDeleted() || copy->boolValue("entityDeleted"))
            continue;
        // The file name is read before deleteEntity, and only when the file is stored locally;
        // otherwise the name is empty.
        const std::string file = copy->boolValue("storedLocally") ? copy->string("localFilename").value_or("") : std::string();
        // The service's answer is ignored, so a failed delete is not reported here.
        f.attachmentInfoMediator().deleteEntity(copy, [](const nlohmann::json&) {});
        if (!f.isSyncMode())
            AttachmentManager::deleteAttachmentFile(file);
    }
}

void EntryEditorModel::dropUnsavedPhoto()
{
    if (!photo_)
        return;
    // The file goes first. The draft and session may already be gone, hence the guards.
    AttachmentManager::deleteAttachmentFile(photo_->string("localFilename").value_or(""));
    if (draft_)
        draft_->removeLinked("relatedAttachmentsInfo", photo_);
    if (session_ && !photo_->isDeleted())
        session_->context().deleteObject(photo_);
    photo_.reset();
}

bool EntryEditorModel::setPhoto(const QString& file)
{
    // Only non-mileage expense drafts take a photo.
    if (!draft_ || draft_->entityName() != "Expense" || isMileage())
        return false;
    const QUrl url(file);
    // Accepts a file URL or a plain path.
    const QString path = url.isLocalFile() ? url.toLocalFile() : file;
    QImage image(path);
    if (image.isNull())
        return false;
    // Qt resource paths (starting with ':') are not remembered as the last folder.
    if (!path.startsWith(':') && QFileInfo(path).exists())
        QSettings().setValue("photo/folder", QFileInfo(path).absolutePath());
    if (image.hasAlphaChannel()) {
        // JPEG keeps no transparency: what is see-through shows as paper, not as black.
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = flat;
    }
    auto [w, h] = AttachmentManager::scaledSizeToFit(image.width(), image.height(), 640, 480);
    // The image is scaled only when scaledSizeToFit returns a size different from the original.
    if (w != image.width() || h != image.height())
        image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Encoding happens before anything is dropped, so a failure here leaves the previous photo in
    // place.
    if (!image.save(&buffer, "JPEG", 90))
        return false;
    dropUnsavedPhoto();
    // A stored photo is deleted once the save is through.
    markStoredPhotosRemoved();
    // If addPicture gives null, false is returned, but the earlier unsaved photo is already
    // dropped and stored ones are already marked removed.
    photo_ = AttachmentTransfer::addPicture(draft_, std::string_view(jpeg.constData(), size_t(jpeg.size())));
    emit changed();
    return photo_ != nullptr;
}

QUrl EntryEditorModel::photoFolder() const
{
    // Receipts are mostly kept together: the chooser goes back to where the last one came from.
    const QString last = QSettings().value("photo/folder").toString();
    // Falls back first to the system pictures folder, then to the home folder when that is
    // missing.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return QUrl::fromLocalFile(last);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    return QUrl::fromLocalFile(folder);
}

bool EntryEditorModel::removePhoto()
{
    if (!draft_ || !attachment())
        return false;
    // A photo chosen in this edit is dropped; otherwise stored ones are marked removed. Any stored
    // photo it replaced stays marked.
    if (photo_)
        dropUnsavedPhoto();
    else
        markStoredPhotosRemoved();
    emit changed();
    return true;
}

QVariantList EntryEditorModel::choices(int code) const
{
    QVariantList out;
    auto& f = MediatorFactory::instance();
    RecordPtr e = entry();
    if (!e || !f.isConfigured())
        return out;
    FetchResult found;
    if (code == Course) {
        // Offers incomplete, undeleted courses, sorted by name.
        found = f.projectMediator().performFetchByName(Predicate::parse("(complete == 0 OR complete == NULL) AND entityDeleted = 0"));
    } else if (code == Task) {
        // The task list always starts with "None" (empty URI), even when there is no course.
        out << QVariantMap{{"uri", QString()}, {"name", QStringLiteral("None")}};
        RecordPtr course = e->link("relatedProject");
        if (!course)
            return out;
        // The draft's course is matched by object ID in the main context. A course inserted in
        // this edit is not found there, so only "None" is offered.
        RecordPtr stored = f.context().existingObjectWithID(course->objectID());
        if (!stored)
            return out;
        found = f.taskMediator().performFetchByName(Predicate::parse(
            "entityDeleted = 0 AND (percentageComplete < 100 OR percentageComplete = NULL) AND relatedProject=%@", {stored}));
    } else {
        return out;
    }
    for (const auto& r : found.all())
        out << QVariantMap{{"uri", qstr(r->uri())}, {"name", qstr(r->string("name"))}};
    return out;
}

void EntryEditorModel::choose(int code, const QString& uri)
{
    if (!draft_ || (code != Course && code != Task))
        return;
    RecordPtr chosen = uri.isEmpty() ? nullptr : session_->context().existingObjectWithURI(uri.toStdString());
    // A course or task named in this edit and no longer chosen is not stored with the entry.
    auto dropIfNamedHere = [this](const RecordPtr& r) {
        if (r && r->isInserted())
            session_->context().deleteObject(r);
    };
    if (code == Course) {
        RecordPtr before = draft_->link("relatedProject");
        // Choosing the same course again changes nothing and keeps the task.
        if (chosen && before && chosen->objectID() == before->objectID())
            return;
        draft_->setLink("relatedProject", chosen);
        dropIfNamedHere(before);
        // A task belongs to its course.
        RecordPtr task = draft_->link("relatedTask");
        draft_->setLink("relatedTask", nullptr);
        dropIfNamedHere(task);
    } else {
        RecordPtr before = draft_->link("relatedTask");
        draft_->setLink("relatedTask", chosen);
        // Compares pointers, so re-choosing the same task object does not delete it.
        if (before != chosen)
            dropIfNamedHere(before);
        // A task brings its course only when none is set. An existing course is kept even when it
        // differs from the task's own course.
        if (chosen && !draft_->link("relatedProject"))
            draft_->setLink("relatedProject", chosen->link("relatedProject"));
    }
    clearError();
    emit changed();
}

void EntryEditorModel::showErrors(const nlohmann::json& errors)
{
    errorText_ = validatorMessage(errors);
    emit changed();
    emit refused();
}

bool EntryEditorModel::save()
{
    // A field still being typed in gives its value first.
    typed_.commit([this](int code, const QString& text) { setText(code, text); });
    if (!session_ || !mediator())
        return false;
    // A typed value that could not be read is never saved as the value held before it.
    const QString unread = unreadFieldsMessage(rows());
    if (!unread.isEmpty()) {
        errorText_ = unread;
        emit changed();
        emit refused();
        return false;
    }
    const bool adding = mode_ == "add";
    // The entry timed by the running clock may have no hours yet.
    session_->setCheck([adding](Validator& validator, const RecordPtr& draft, nlohmann::json& errors) {
        if (!(adding ? validator.allowCreating(draft, errors) : validator.allowEditing(draft, errors)))
            return false;
        auto* timeEntry = dynamic_cast<TimeEntryValidator*>(&validator);
        return timeEntry && derived::isCurrentTimeEntry(draft) ? timeEntry->validate(draft, true, errors)
                                                               : validator.validate(draft, errors);
    });
    // The photo is created anew through its own service, never updated.
    auto storePhoto = [this]() -> nlohmann::json {
        if (!photo_)
            return nlohmann::json{{"status", "OK"}};
        nlohmann::json answer;
        MediatorFactory::instance().attachmentInfoMediator().createEntity(photo_, [&answer](const nlohmann::json& a) { answer = a; });
        if (answer.value("status", "") == "OK")
            photo_.reset();
        return answer;
    };
    EditResult result;
    {
        BusyScope busy(*this);
        // The third argument is true whenever photos were added or removed.
        result = session_->save("The entry could not be saved.", storePhoto, photo_ || !removedPhotos_.empty());
    }
    if (!result.ok()) {
        showErrors(result.errors);
        return false;
    }
    // std::exchange empties the list before the deletes run. Stored photos are deleted only after
    // a successful save.
    deleteStoredPhotos(std::exchange(removedPhotos_, {}));
    // The URI is read now, because close and openRecord reset draft_.
    const std::string savedUri = draft_->uri();
    if (adding) {
        close();
        return true;
    }
    // Edit mode returns to view of the record just saved.
    openRecord(qstr(savedUri));
    return true;
}

void EntryEditorModel::cancel()
{
    // In view mode only these two steps run. In edit mode openRecord then calls leaveEditing,
    // which drops the session.
    dropUnsavedPhoto();
    removedPhotos_.clear();
    if (mode_ == "add") {
        close();
    } else if (mode_ == "edit" && record_) {
        openRecord(uri());
    }
}

QString EntryEditorModel::deleteRefusal()
{
    Mediator* m = mediator();
    RecordPtr e = entry();
    if (!m || !e)
        return QStringLiteral("Nothing to delete.");
    const QString refusal = deleteRefusalOf(*m, e);
    if (!refusal.isEmpty()) {
        errorText_ = refusal;
        emit changed();
        emit refused();
    }
    return refusal;
}

bool EntryEditorModel::deleteEntry()
{
    Mediator* m = mediator();
    // A stored record is required. deleteRefusal has already shown any refusal itself.
    if (!m || !record_ || !deleteRefusal().isEmpty())
        return false;
    dropUnsavedPhoto();
    removedPhotos_.clear();
    std::vector<ObjectID> photos;
    // Photo IDs are collected before the entry is removed, and their files are deleted only after
    // success.
    if (record_->entityName() == "Expense")
        for (const auto& a : record_->linked("relatedAttachmentsInfo"))
            photos.push_back(a->objectID());
    EditResult result;
    {
        BusyScope busy(*this);
        result = EditSession::remove(*m, record_, "The entry could not be deleted.");
    }
    if (!result.ok()) {
        showErrors(result.errors);
        return false;
    }
    deleteStoredPhotos(photos);
    close();
    return true;
}

void EntryEditorModel::close()
{
    // leaveEditing comes before record_ is reset, and mode "" means nothing is open.
    leaveEditing();
    record_.reset();
    mode_.clear();
    errorText_.clear();
    emit changed();
    emit finished();
}

} // namespace zorv
