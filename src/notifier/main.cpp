// zorv-notifier: shows Zorv's planned reminders on the desktop, also while Zorv is not running.
#include "notifier.h"

#include "shell/notification_schedule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The same data folder as the application's.
    QCoreApplication::setOrganizationName(QStringLiteral("zorv"));
    QCoreApplication::setApplicationName(QStringLiteral("zorv"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows Zorv's reminders when they fall due."));
    parser.addHelpOption();
    QCommandLineOption once(QStringLiteral("once"), QStringLiteral("Show what is due now, then exit."));
    QCommandLineOption folder(QStringLiteral("folder"),
                              QStringLiteral("The data folder (default: $ZORV_HOME, else the application data folder)."),
                              QStringLiteral("DIR"));
    parser.addOptions({once, folder});
    parser.process(app);

    const QString dataFolder = parser.isSet(folder) ? parser.value(folder) : zorv::NotificationSchedule::defaultDataFolder();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "zorv-notifier: no session bus, nothing to show notifications on\n");
        return 0;
    }
    zorv::Notifier notifier(bus, dataFolder);
    if (parser.isSet(once)) {
        notifier.check();
        return 0;
    }
    // One resident notifier per session: a second one leaves the work to the first.
    if (!bus.registerService(QStringLiteral("org.zorv.Notifier")))
        return 0;
    bus.registerObject(QStringLiteral("/org/zorv/Notifier"), &notifier, QDBusConnection::ExportScriptableSlots);
    if (!notifier.check())
        return 0;
    return app.exec();
}
