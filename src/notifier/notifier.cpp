/*
 * Each check reads the schedule file and shows, through the desktop notification service, every
 * reminder with an occurrence between the last checked moment and now. It then stores now in a
 * small JSON state file and arms a single-shot timer for the next occurrence. Start-up, the timer
 * and the Reload slot all run check, and the process quits once check reports that the bus is
 * gone.
 */
#include "notifier.h"

#include "shell/notification_schedule.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>

namespace zorv {

namespace {

// Long sleeps miss a changed clock or time zone, and a suspended machine's timers run late.
constexpr qint64 MaxSleepMs = 60 * 1000;

void warn(const QString& text) { std::fprintf(stderr, "zorv-notifier: %s\n", qPrintable(text)); }

} // namespace

Notifier::Notifier(QDBusConnection bus, QString folder, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), folder_(std::move(folder))
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!check())
            QCoreApplication::quit();
    });
}

QString Notifier::scheduleFile() const { return QDir(folder_).filePath(NotificationSchedule::fileName()); }
QString Notifier::stateFile() const { return QDir(folder_).filePath(QStringLiteral("notifier-state.json")); }

void Notifier::Reload()
{
    if (!check())
        QCoreApplication::quit();
}

void Notifier::Quit() { QCoreApplication::quit(); }

QDateTime Notifier::lastChecked() const
{
    QFile file(stateFile());
    // A missing, unreadable or over-4096-byte state file gives an invalid moment, which check
    // treats as the start of today.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return {};
    const auto text = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("last_checked")).toString();
    return QDateTime::fromString(text, Qt::ISODate);
}

void Notifier::storeLastChecked(const QDateTime& moment) const
{
    // QSaveFile replaces the state only on commit, so a failed write keeps the previous moment;
    // failures are not reported.
    QSaveFile file(stateFile());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("last_checked"), moment.toUTC().toString(Qt::ISODate)}}).toJson());
    file.commit();
}

bool Notifier::check()
{
    if (!bus_.isConnected())
        return false;
    // Whole seconds, as the stored moment keeps them: nothing is shown twice.
    QDateTime now = QDateTime::currentDateTime();
    // For example, 09:15:30.750 becomes 09:15:30.
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    // What fell due while nobody looked is still worth showing the same day, not later.
    const QDateTime startOfToday(now.date(), QTime(0, 0), Qt::LocalTime);
    QDateTime from = lastChecked();
    if (!from.isValid() || from < startOfToday)
        from = startOfToday;
    // A stored moment later than now, as after the clock is set back, is clamped so the window is
    // never reversed.
    from = std::min(from, now);

    // An unreadable schedule counts as empty: nothing is shown, but now is still stored and the
    // timer waits the full minute.
    const auto schedule = NotificationSchedule::load(scheduleFile()).value_or(QList<ScheduledNotification>{});
    for (const auto& n : schedule)
        if (NotificationSchedule::lastOccurrenceIn(n, from, now))
            show(n);
    storeLastChecked(now);

    qint64 sleep = MaxSleepMs;
    for (const auto& n : schedule)
        if (auto next = NotificationSchedule::nextOccurrenceAfter(n, now))
            sleep = std::min(sleep, now.msecsTo(*next));
    // A next moment already past would give a negative wait, which is clamped to zero so the timer
    // fires at once.
    timer_.start(int(std::max<qint64>(sleep, 0)));
    return true;
}

bool Notifier::show(const ScheduledNotification& n)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The tab to open travels with the notice, for a launcher that understands it.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("zorv")},
                            {QStringLiteral("x-zorv-selected-tab-id"), n.selectedTabId}};
    // Notify arguments in order: application name, replaces-id 0 for a new notice, icon, summary,
    // empty body, no actions, hints, and expire timeout -1, which leaves the duration to the
    // server.
    call << QStringLiteral("Zorv") << uint(0) << QStringLiteral("zorv") << n.alertText << QString() << QStringList()
         << hints << int(-1);
    // Blocks the event loop for up to 10 seconds waiting for the reply.
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        warn(QStringLiteral("cannot show \"%1\": %2").arg(n.alertText, reply.errorMessage()));
        return false;
    }
    ++shown_;
    return true;
}

} // namespace zorv
