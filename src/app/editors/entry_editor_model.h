#pragma once

#include "models/row_list_model.h"
#include "services/edit_session.h"
#include "store/record.h"
#include "util/notifications.h"

#include <QObject>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace zorv {

class Mediator;
class ObjectContext;

// The entry editor's state: the record shown (view), or its editing copy in a worker context
// (edit, add), the rows the entry kind and mode call for, and the validator's messages. The
// screen never writes records: Save hands the copy to the entry's service.
//
// A row is {"code", "label", "value", "editor", "editText", "placeholder", "error"}. A typed value
// that cannot be read leaves the copy as it was: the row keeps the typed text as its editText and
// says in "error" what to type, until it is corrected or editing ends; Save is refused meanwhile.
class EntryEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString mode READ mode NOTIFY changed)   // "view", "edit", "add" or "" (nothing open)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The same rows as a model whose rows stay while their texts change.
    Q_PROPERTY(QAbstractItemModel* rowModel READ rowModel CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString uri READ uri NOTIFY changed)
    // A wide window edits start and end times in their own rows.
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    // Row codes of the entry editor.
    enum Code { Course = 0, Task = 1, Hours = 2, StartTime = 3, EndTime = 4, PreTaxAmount = 6, TaxRate = 7, Quantity = 8,
                MileageRate = 9, StartOdometer = 10, EndOdometer = 11, Amount = 12, Description = 13, Date = 14, Tags = 15,
                Photo = 16 };
    Q_ENUM(Code)

    explicit EntryEditorModel(QObject* parent = nullptr);
    ~EntryEditorModel() override;

    QString mode() const { return mode_; }
    QString title() const;
    QVariantList rows() const;
    QAbstractItemModel* rowModel() const { return rowModel_; }
    QString errorText() const { return errorText_; }
    QString uri() const;
    bool wide() const { return wide_; }
    void setWide(bool wide);
    bool busy() const { return busy_; }

    // For the pickers: the editing copy, its worker context, and a reload after they changed it.
    RecordPtr editingCopy() const { return draft_; }
    EditSession* session() const { return session_.get(); }
    ObjectContext* workerContext() const { return session_ ? &session_->context() : nullptr; }
    void reload()
    {
        clearError();
        emit changed();
    }
    // The time entry's hours and its start in seconds since midnight.
    std::pair<std::optional<double>, std::optional<int>> times() const;
    void setTimes(double hours, std::optional<int> startSeconds);

    // View mode on a stored entry; false when the URI names no entry.
    Q_INVOKABLE bool openRecord(const QString& uri);
    // Add mode: a new time entry, expense or event ("TimeEntry", "Expense", "LogEvent") dated on
    // the day ("yyyy-MM-dd"; today when empty), for the course and task when their URIs are given
    // (a task without a course brings its own course).
    Q_INVOKABLE bool startAdd(const QString& entity, const QString& dayKey, const QString& courseUri = {},
                              const QString& taskUri = {});
    // Edit mode, when the validator allows editing; otherwise its message is shown.
    Q_INVOKABLE bool beginEdit();
    // What is being typed into a row's field, kept until the field gives its value (setText).
    Q_INVOKABLE void typing(int code, const QString& text);
    // A typed value, read as the screens show it in the user's locale; an empty number is 0. False
    // when the text cannot be read: the row's "error" says why and the copy keeps its value.
    Q_INVOKABLE bool setText(int code, const QString& text);
    // The hours picker opens only for entries below 24 hours.
    Q_INVOKABLE bool hoursPickerOpens() const;
    // An expense's photo from an image file (a path or a file URL): scaled to fit 640 x 480 and
    // written as JPEG beside the store; it replaces a photo taken in this edit. False when the
    // file is no readable image.
    Q_INVOKABLE bool setPhoto(const QString& file);
    // Takes the photo off the expense: one chosen in this edit is dropped with its file, a stored
    // one is deleted once the save is through. False when there is none.
    Q_INVOKABLE bool removePhoto();
    // Where the file dialog for a photo opens: the pictures folder, else the home folder.
    Q_INVOKABLE QUrl photoFolder() const;
    // The entry's day as "yyyy-MM-dd" (empty when none) and its change from the date picker.
    Q_INVOKABLE QString dayKey() const;
    Q_INVOKABLE void setDay(const QString& dayKey);
    // The records a picker row offers ({"uri", "name"}), and the choice of one ("" for none).
    Q_INVOKABLE QVariantList choices(int code) const;
    Q_INVOKABLE void choose(int code, const QString& uri);
    // Validates and hands the copy to the service. True when stored.
    Q_INVOKABLE bool save();
    // Something typed or chosen since editing or adding started that Cancel would throw away.
    Q_INVOKABLE bool hasChanges() const;
    // Leaves edit mode without writing (add mode: closes).
    Q_INVOKABLE void cancel();
    // The validator's refusal to delete, or empty when the entry may be deleted.
    Q_INVOKABLE QString deleteRefusal();
    Q_INVOKABLE bool deleteEntry();

signals:
    void changed();
    void busyChanged();
    // The screen closes: an added entry was stored, the entry deleted, or adding cancelled.
    void finished();
    // Edit, Save or Delete was refused: errorText says why. Once per refusal, so that the alert
    // is not shown again when the screen changes for another reason (a picker handing its value).
    void refused();

private:
    struct BusyScope;
    void setBusy(bool busy);
    RecordPtr entry() const;
    Mediator* mediator() const;
    bool hasTaxRate() const;
    bool taxRatesExist() const;
    bool refuseField(int code, const QString& text, const QString& message);
    void clearError();
    bool isMileage() const;
    void showErrors(const nlohmann::json& errors);
    void close();
    RecordPtr attachment() const;
    void dropUnsavedPhoto();
    void leaveEditing();
    bool isRemoved(const RecordPtr& photo) const;
    void markStoredPhotosRemoved();
    static void deleteStoredPhotos(const std::vector<ObjectID>& photos);

    QString mode_;
    RecordPtr record_; // the stored record (view, edit)
    std::unique_ptr<EditSession> session_;
    RecordPtr draft_; // the session's draft (edit, add)
    RecordPtr photo_; // an attachment made in this edit, not yet stored
    std::vector<ObjectID> removedPhotos_; // stored photos replaced or removed in this edit
    QString errorText_;
    // Typed texts that could not be read, with what to type instead, by row code.
    std::map<int, std::pair<QString, QString>> fieldErrors_;
    bool wide_ = false;
    bool busy_ = false;
    ObserverHandle settingsObserver_;
    RowListModel* rowModel_;
    TypedTexts typed_;
};

} // namespace zorv
