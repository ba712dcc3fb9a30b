#pragma once

#include "store/record.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <optional>

namespace zorv {

class EditSession;

class EntryEditorModel;
class ObjectContext;

// The course, task, tag and tax-rate pickers of the entry editor. Rows are {"name", "kind",
// "checked", "italic"}; kind is "none", "record", "created", "create" (the name field) or "extra"
// (a tax rate no stored rate has). Records the picker creates live in the editing copy's context
// and are dropped again when they end up not chosen.
class PickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool searchVisible READ searchVisible NOTIFY changed)
    Q_PROPERTY(bool multiple READ multiple NOTIFY changed)
    Q_PROPERTY(QString createText READ createText NOTIFY changed)
public:
    enum Kind { Course, Task, Tags, TaxRate };
    Q_ENUM(Kind)

    explicit PickerModel(QObject* parent = nullptr);
    ~PickerModel() override;

    // Opens on the editing copy of the editor for one of its picker rows (course, task, tax rate,
    // tags); false when the editor is not editing or the row has no picker.
    Q_INVOKABLE bool open(EntryEditorModel* editor, int code, bool immediate);
    // The same on any edit session, for the given kind.
    void open(EditSession& session, Kind kind, bool immediate);

    QString title() const;
    QVariantList rows() const;
    bool searchVisible() const { return kind_ != TaxRate && offeredCount_ > 6; }
    bool multiple() const { return kind_ == Tags; }
    QString createText() const { return createText_; }

    Q_INVOKABLE void setSearchText(const QString& text);
    // Chooses a row. True when the picker closes (a single choice); false for "Create new", which
    // only takes the name field, and for tag toggles.
    Q_INVOKABLE bool choose(int row);
    Q_INVOKABLE void createNew(const QString& text);
    // Writes the choice to the editing copy when it changed and drops unchosen created records.
    Q_INVOKABLE void apply();

signals:
    void changed();

private:
    struct Row {
        QString kind;
        RecordPtr record; // main context for offered records; the editing context for created ones
        QString name;
        std::optional<Decimal> rate;
    };
    void fetch();
    std::vector<Row> rowList() const;
    std::string field() const;
    RecordPtr copyInContext(const RecordPtr& record) const;
    void dropCreated(const RecordPtr& keep);
    bool sameTagsAsField() const;
    void finishChange();

    Kind kind_ = Course;
    EntryEditorModel* editor_ = nullptr;
    RecordPtr edited_;
    ObjectContext* context_ = nullptr;
    bool immediate_ = false;
    QString search_;
    std::vector<RecordPtr> offered_;
    int offeredCount_ = 0;
    QString createText_;

    // single choice
    RecordPtr choice_;
    RecordPtr created_;
    bool chosenExisting_ = false;
    bool typedNew_ = false;
    bool noneChecked_ = false;
    bool createChecked_ = false;

    // tags: normalized name -> tag in the editing context
    std::map<std::string, RecordPtr> selected_;
    std::map<std::string, RecordPtr> createdTags_;
    bool touched_ = false;

    // tax rate
    std::optional<Decimal> original_;
    std::optional<Decimal> chosenRate_;
    bool extraRow_ = false;
};

} // namespace zorv
