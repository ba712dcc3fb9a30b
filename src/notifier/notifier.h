#pragma once

#include <QDBusConnection>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

namespace zorv {

struct ScheduledNotification;

// Shows the application's planned notifications on the desktop when they fall due, whether
// the application runs or not. It sleeps until the next due moment (at most a minute, so
// that a changed clock, time zone or schedule is noticed), remembers up to when it has
// looked, and on start shows what fell due earlier the same day while it was not running.
class Notifier : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zorv.Notifier")

public:
    Notifier(QDBusConnection bus, QString folder, QObject* parent = nullptr);

    // Shows what fell due since the last look and sets the timer for the next one. False once
    // the session bus is gone: nobody is left to show anything to.
    bool check();
    int shown() const { return shown_; }

    QString scheduleFile() const;
    QString stateFile() const;

public slots:
    // The application wrote a new schedule.
    Q_SCRIPTABLE void Reload();
    Q_SCRIPTABLE void Quit();

private:
    QDateTime lastChecked() const;
    void storeLastChecked(const QDateTime& moment) const;
    bool show(const ScheduledNotification& n);

    QDBusConnection bus_;
    QString folder_;
    QTimer timer_;
    int shown_ = 0;
};

} // namespace zorv
