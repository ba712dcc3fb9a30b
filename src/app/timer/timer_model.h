#pragma once

#include "services/edit_session.h"
#include "store/record.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace zorv {

class ObjectContext;
class PickerModel;
class RunningClock;

// The timer screen over the running clock: the running entry's course, task and description
// (or the new entry's, while nothing is timed), the elapsed time and what Start/Stop and Reset
// may do now.
//   New:     no entry created yet; the rows can be chosen; Start needs a course.
//   Running: the clock times the entry; the rows are fixed; Stop writes the elapsed time.
//   Stopped: the entry was timed here; Start times a new entry like it; Reset starts afresh.
class TimerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool editable READ editable NOTIFY changed)
    Q_PROPERTY(QString courseUri READ courseUri NOTIFY changed)
    // A course is chosen: a stored one, or one named in the picker that Start creates.
    Q_PROPERTY(bool hasCourse READ hasCourse NOTIFY changed)
    Q_PROPERTY(QString courseName READ courseName NOTIFY changed)
    Q_PROPERTY(QString taskName READ taskName NOTIFY changed)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY changed)
    Q_PROPERTY(QString startText READ startText NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedTextChanged)
    Q_PROPERTY(QString startStopTitle READ startStopTitle NOTIFY changed)
    Q_PROPERTY(bool startStopEnabled READ startStopEnabled NOTIFY changed)
    Q_PROPERTY(bool resetEnabled READ resetEnabled NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    // Without a clock, the application controller's.
    explicit TimerModel(QObject* parent = nullptr);
    TimerModel(RunningClock* clock, QObject* parent);
    ~TimerModel() override;

    bool running() const;
    bool editable() const;
    QString courseUri() const;
    bool hasCourse() const;
    QString courseName() const { return courseName_; }
    QString taskName() const { return taskName_; }
    QString description() const;
    void setDescription(const QString& text);
    QString startText() const { return startText_; }
    QString elapsedText() const;
    QString startStopTitle() const;
    bool startStopEnabled() const;
    bool resetEnabled() const;
    QString errorText() const { return errorText_; }

    // The courses a new entry may be timed in ({"uri", "name"}); no "None": the clock needs a course.
    Q_INVOKABLE QVariantList courseChoices() const;
    // "None" first, then the open tasks of the chosen course.
    Q_INVOKABLE QVariantList taskChoices() const;
    // A new course drops a task of the previous one.
    Q_INVOKABLE void chooseCourse(const QString& uri);
    Q_INVOKABLE void chooseTask(const QString& uri);
    // The course or task picker (PickerModel::Course, PickerModel::Task) on the new entry, with
    // "Create new". A course or task named there is created through its service when Start is
    // pressed, so that nothing is stored for a timer that is reset or closed instead.
    Q_INVOKABLE bool openPicker(zorv::PickerModel* picker, int kind);
    // Takes over what the picker chose, once it has applied its choice.
    Q_INVOKABLE void takePickerChoice();
    // A fresh entry in that course and task (from a course's or task's screen).
    Q_INVOKABLE void preset(const QString& courseUri, const QString& taskUri);
    // Stops when running, else starts. False with errorText on refusal, in people's words
    // ("Choose a course.").
    Q_INVOKABLE bool startStop();
    Q_INVOKABLE bool reset();
    // Reads the running entry and the names again.
    Q_INVOKABLE void refresh();

signals:
    void changed();
    void elapsedTextChanged();

private:
    bool created() const;
    void clockStopped();
    RecordPtr pendingCourse() const;
    RecordPtr pendingTask() const;
    void dropPending();
    void ensureDraft();
    QString startRefusal();
    QString stopRefusal();
    bool storePending();
    bool refuse(const QString& message);

    QPointer<RunningClock> clock_;
    // The new entry as the pickers see it; courses and tasks they create live here until Start.
    // The pickers' entry: the course and task named in them, until the clock starts.
    std::unique_ptr<EditSession> session_;
    QString courseName_, taskName_, startText_, errorText_;
    bool adopting_ = false;
};

} // namespace zorv
