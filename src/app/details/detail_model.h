#pragma once

#include "editors/picker_model.h"
#include "models/row_list_model.h"
#include "services/edit_session.h"
#include "store/record.h"
#include "util/notifications.h"

#include <QObject>
#include <nlohmann/json.hpp>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <string>

namespace zorv {

class Mediator;
class ObjectContext;

struct DetailTotals;
struct TotalsQueries;

// The detail screen of a course, a task or a tag in view mode: its title, its rows by section,
// the totals section and where each row leads. Recomputed when shown and whenever the services
// behind it report a change.
class DetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString uri READ uri WRITE setUri NOTIFY uriChanged)
    Q_PROPERTY(QString kind READ kind NOTIFY changed) // "course", "task", "tag" or ""
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The same rows as a model whose rows stay while their texts change.
    Q_PROPERTY(QAbstractItemModel* rowModel READ rowModel CONSTANT)
    Q_PROPERTY(QVariantList totals READ totals NOTIFY changed)
    Q_PROPERTY(bool canReport READ canReport NOTIFY changed)
    Q_PROPERTY(QString courseUri READ courseUri NOTIFY changed)
    Q_PROPERTY(QString taskUri READ taskUri NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed) // "view", "edit" or "add"
    Q_PROPERTY(bool editable READ editable NOTIFY changed)
    Q_PROPERTY(bool archived READ archived NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // A course or task created on a wide window stays open as its view screen.
    Q_PROPERTY(bool keepOpenAfterCreation MEMBER keepOpenAfterCreation_ NOTIFY changed)
public:
    // Row codes of the totals section.
    enum TotalsCode { PlannedEffort = 1000, ActualTime = 1001, BillableTime = 1002, NonBillableTime = 1003,
                      Expenses = 1004, BillableExpenses = 1005, NonBillableExpenses = 1006, TotalCost = 1007 };
    Q_ENUM(TotalsCode)

    explicit DetailModel(QObject* parent = nullptr);
    ~DetailModel() override;

    QString uri() const { return uri_; }
    void setUri(const QString& uri);
    QString kind() const;
    QString title() const;
    QVariantList rows() const { return rows_; }
    QAbstractItemModel* rowModel() const { return rowModel_; }
    QVariantList totals() const { return totals_; }
    // Report Time and Report Expense: a course not archived, a task not complete.
    bool canReport() const;
    QString courseUri() const;
    QString taskUri() const;

    // Reads the record again and recomputes its rows and totals (when the screen is shown).
    Q_INVOKABLE void reload();

    QString mode() const { return mode_; }
    bool editable() const;
    bool archived() const;
    QString errorText() const { return errorText_; }

    // Add mode: a new course, or a new task ("course", "task"); a task given its course keeps it.
    Q_INVOKABLE bool startAdd(const QString& kind, const QString& courseUri = {});
    // Edit mode on a worker copy, when the validator allows editing.
    Q_INVOKABLE bool beginEdit();
    // What is being typed into a row's field, kept until the field gives its value (setText).
    Q_INVOKABLE void typing(int code, const QString& text);
    // A typed value for a row, read as the screens show it; an empty effort is 0, an empty date
    // none. False when the text cannot be read: the row keeps it as its editText, its "error"
    // says what to type, the copy keeps its value and Save is refused until it is corrected.
    Q_INVOKABLE bool setText(int code, const QString& text);
    Q_INVOKABLE void setPercentage(int percent);
    // The due date picked as a day ("yyyy-MM-dd"), or none for an empty text.
    Q_INVOKABLE void setDueDay(const QString& dayKey);
    // Opens the tag picker on the editing copy's tags; the rows follow each applied choice.
    Q_INVOKABLE bool openTagPicker(PickerModel* picker, bool immediate);
    // The course picker of a new task whose course may be chosen ("Create new" included).
    Q_INVOKABLE bool openCoursePicker(PickerModel* picker, bool immediate);
    // Something typed or chosen since editing or adding started that Cancel would throw away.
    Q_INVOKABLE bool hasChanges() const;
    // The courses a new task may belong to ({"uri", "name"}), and the choice of one.
    Q_INVOKABLE QVariantList courseChoices() const;
    Q_INVOKABLE void chooseCourse(const QString& uri);
    // Validates and hands the copy to the service. True when stored (or nothing changed).
    Q_INVOKABLE bool save();
    Q_INVOKABLE void cancel();
    // The validator's refusal to delete, or empty when the record may be deleted.
    Q_INVOKABLE QString deleteRefusal();
    Q_INVOKABLE bool deleteRecord();
    // Archives or unarchives the course; the screen closes on success.
    Q_INVOKABLE bool setArchived(bool archived);

    static TotalsQueries queriesFor(const std::string& entityName);
    static DetailTotals calculateTotals(const RecordPtr& owner, const TotalsQueries& queries);
    // The totals rows ({"code", "label", "value"}) in their order, under their conditions.
    static QVariantList totalsRows(const DetailTotals& totals, bool costDataConfigured);

signals:
    void uriChanged();
    void changed();
    // The screen closes: a record deleted, archived or unarchived, adding cancelled, or a record
    // created on a narrow window.
    void finished();
    // Edit, Save, Delete or Archive was refused: errorText says why. Once per refusal.
    void refused();

private:
    void buildRows();
    void scheduleReload();
    RecordPtr entity() const { return draft_ ? draft_ : record_; }
    Mediator* mediator() const;
    void showErrors(const nlohmann::json& errors);
    bool refuseField(int code, const QString& text, const QString& message);
    bool closeAfter(const EditResult& result);
    void leaveEditing();
    bool openPicker(PickerModel* picker, int kind, bool immediate);

    QString uri_;
    RecordPtr record_;
    QVariantList rows_;
    QVariantList totals_;
    bool reloadPending_ = false;
    QString mode_ = QStringLiteral("view");
    std::unique_ptr<EditSession> session_;
    RecordPtr draft_; // the session's draft
    QString errorText_;
    // Typed texts that could not be read, with what to type instead, by row code.
    std::map<int, std::pair<QString, QString>> fieldErrors_;
    bool courseFixed_ = false;
    bool keepOpenAfterCreation_ = false;
    ObserverHandle dataObserver_;
    RowListModel* rowModel_;
    TypedTexts typed_;
};

} // namespace zorv
