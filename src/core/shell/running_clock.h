#pragma once

#include "format/datetime.h"
#include "store/record.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

namespace zorv {

class ObjectContext;

// The clock that times at most one time entry. Its whole state is two settings keys (the
// entry's object URI and the start moment as UTC timestamp text), so it runs on across
// restarts and across programs sharing the data folder. Starting creates a new entry whose
// create tells the service to start its own clock; stopping writes the elapsed time into the
// entry's hours and, in sync mode, queues a StopClock operation.
//
// For the screens it also holds the timer's draft (course, task, description) and publishes the
// indicator state: `running` and `elapsedText`, the latter refreshed each second only while
// something is connected to it. Main thread only.
class RunningClock : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedTextChanged)
    Q_PROPERTY(QString entryUri READ entryUri NOTIFY entryUriChanged)
    Q_PROPERTY(QString courseUri READ courseUri WRITE setCourseUri NOTIFY draftChanged)
    Q_PROPERTY(QString taskUri READ taskUri WRITE setTaskUri NOTIFY draftChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY draftChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    explicit RunningClock(QObject* parent = nullptr);
    ~RunningClock() override;

    // ---- The stored state
    // The running entry's object URI, or nothing (the key absent or empty).
    static std::optional<std::string> runningTimeEntryID();
    static std::optional<std::string> startTimerDateAsString();
    // The start text read back; nothing when absent, empty or unreadable.
    static std::optional<Instant> startTimerDate();
    // Stores both keys (with a URI) or removes both (without); then refreshes the indicators.
    void updateRunningTimeEntry(const std::optional<std::string>& uri, const std::optional<std::string>& clockStartDate);
    // The running entry in that context. A stored URI that no longer names a record stops the clock.
    RecordPtr getRunningTimeEntryInContext(ObjectContext& context);

    // ---- Actions. On refusal they return false and leave the reason in lastError.
    // A new entry from the draft, dated today, timed from now.
    Q_INVOKABLE bool start();
    bool start(const QString& courseUri, const QString& taskUri, const QString& description);
    // The elapsed whole minutes go into the entry's hours.
    Q_INVOKABLE bool stop();
    // Back to an empty draft; refused while the clock runs.
    Q_INVOKABLE bool reset();
    // Re-reads the stored state, after something else changed it (the store reset, another program).
    Q_INVOKABLE void refresh();

    // ---- Properties
    bool isRunning() const { return running_; }
    // Read afresh at each call; the change signal comes with the ticks.
    QString elapsedText() const;
    // The entry being timed, else the one last stopped here; empty for a fresh draft.
    QString entryUri() const { return entryUri_; }
    QString courseUri() const { return courseUri_; }
    QString taskUri() const { return taskUri_; }
    QString description() const { return description_; }
    void setCourseUri(const QString& uri);
    void setTaskUri(const QString& uri);
    void setDescription(const QString& text);
    QString lastError() const { return lastError_; }

    // Hours as whole hours and minutes: "1:30", or "1 30" without the separator.
    static QString formatTime(double hours, bool includeSeparator);
    // Hours on the running clock now: the entry's stored hours plus the whole minutes since the start.
    double runningHoursNow() const;

    // Tests set the current moment.
    void setClock(std::function<Instant()> now) { now_ = std::move(now); }
    bool isTicking() const { return ticker_.isActive(); }

signals:
    void runningChanged();
    void elapsedTextChanged();
    void entryUriChanged();
    void draftChanged();
    void lastErrorChanged();

protected:
    void connectNotify(const QMetaMethod& signal) override;

private slots:
    void tick();

private:
    Instant now() const;
    bool fail(const QString& message);
    void setEntryUri(const QString& uri);
    void updateElapsedText();
    void updateTicker();

    bool running_ = false;
    QString entryUri_;
    std::optional<double> storedHours_; // of the running entry
    std::optional<Instant> start_; // read once per change, not at every tick
    std::optional<double> stoppedHours_; // of the entry last stopped here
    bool separator_ = true;
    QString elapsedText_ = QStringLiteral("0:00"); // as last announced
    QString courseUri_, taskUri_, description_, lastError_;
    QTimer ticker_;
    std::function<Instant()> now_;
    std::uint64_t observer_ = 0;
    std::uint64_t dataObserver_ = 0;
};

} // namespace zorv
