// The resident notifier against a private session bus (dbus-daemon started here) on which this
// test plays the desktop's notification server.
#include "app_shell_fixture.h"

#include "shell/local_notifications.h"
#include "shell/notification_schedule.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>

namespace zorv::test {

// What a desktop notification server receives.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One Notify call as received, keeping only the arguments the tests check.
    struct Call {
        QString appName, summary, body;
        QVariantMap hints;
        int timeout;
    };
    // Appended in arrival order, so indexes show the order in which the notifier sent its notices.
    QList<Call> calls;

public slots:
    // The unnamed parameters are, under the freedesktop notification interface, the replaced id,
    // icon and actions, which the tests ignore. The returned id is the number of calls so far, so
    // ids run 1, 2, 3 and never repeat within a test.
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int timeout)
    {
        calls.append({appName, summary, body, hints, timeout});
        return uint(calls.size());
    }
    // Advertises only body text.
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

// Checks done while running the event loop in 50 ms slices, so D-Bus calls to the fake server on
// this thread get answered during the wait. Returns the final check, which is false on timeout.
bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

class NotifierDBusTest : public ::testing::Test {
protected:
    // Builds a private session bus in the temporary folder: a service file that lets the bus start
    // the built notifier, a config with an open policy, and a dbus-daemon listening on a socket
    // there. The test then owns the notification server's name on that bus and exports the fake
    // server's slots.
    void SetUp() override
    {
        ensureApplication();
        const QString daemonProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemonProgram.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(dir.isValid());
        data = dir.filePath(QStringLiteral("data"));
        QDir().mkpath(data);
        QDir().mkpath(dir.filePath(QStringLiteral("services")));
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus"));

        // Bus activation starts the notifier from the installed service file; here, the built one.
        writeFile(dir.filePath(QStringLiteral("services/org.zorv.Notifier.service")),
                  QStringLiteral("[D-BUS Service]\nName=org.zorv.Notifier\nExec=%1 --folder %2\n")
                      .arg(QStringLiteral(ZORV_NOTIFIER), data));
        // servicedir points the daemon at the service file written above, so a call to
        // org.zorv.Notifier starts the notifier with the test's data folder.
        writeFile(dir.filePath(QStringLiteral("bus.conf")),
                  QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>%1</listen><servicedir>%2</servicedir>\n"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                      .arg(address, dir.filePath(QStringLiteral("services"))));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        daemon.setProcessEnvironment(env);
        // --nofork keeps the daemon as this QProcess, so TearDown can stop it. --print-address=1
        // writes the bus address to standard output, and the read-ready wait below treats that
        // output as the sign that the daemon listens.
        daemon.start(daemonProgram, {QStringLiteral("--config-file=") + dir.filePath(QStringLiteral("bus.conf")),
                                     QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(daemon.waitForReadyRead(5000)) << "dbus-daemon gave no address: "
                                                    << daemon.readAllStandardError().toStdString();

        // A named connection, so TearDown can disconnect it by the same name.
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("zorv-test-bus")));
        ASSERT_TRUE(bus->isConnected()) << bus->lastError().message().toStdString();
        ASSERT_TRUE(bus->registerService(QStringLiteral("org.freedesktop.Notifications")));
        ASSERT_TRUE(bus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                        QDBusConnection::ExportAllSlots));
    }
    // Each part is checked because a skipped or failed SetUp may leave the connection or the
    // daemon unset. The connection object is dropped before the named connection is disconnected.
    void TearDown() override
    {
        if (bus) {
            bus.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("zorv-test-bus"));
        }
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            daemon.waitForFinished(5000);
        }
    }

    static void writeFile(const QString& path, const QString& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }

    // Runs the notifier once on the private bus and waits for it, answering its calls meanwhile.
    int runOnce()
    {
        QProcess notifier;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        notifier.setProcessEnvironment(env);
        // The notifier's output goes to the test's own, to help diagnose failures.
        notifier.setProcessChannelMode(QProcess::ForwardedChannels);
        notifier.start(QStringLiteral(ZORV_NOTIFIER), {QStringLiteral("--once"), QStringLiteral("--folder"), data});
        // waitFor is used rather than waitForFinished because blocking would leave the notifier's
        // Notify calls to this thread unanswered.
        EXPECT_TRUE(waitFor([&] { return notifier.state() == QProcess::NotRunning; }));
        return notifier.exitCode();
    }

    bool notifierOnBus() { return bus->interface()->isServiceRegistered(QStringLiteral("org.zorv.Notifier")); }

    QTemporaryDir dir;
    QString data, address;
    QProcess daemon;
    std::unique_ptr<QDBusConnection> bus;
    FakeNotificationServer server;
};

// Of the five entries only two are due: the one-off from a minute ago, and the weekly repetition
// of an entry first due a week ago at the same minute. Yesterday's midnight entry and the two for
// tomorrow must stay silent, and the calls must arrive in schedule order.
TEST_F(NotifierDBusTest, DueNoticesReachTheNotificationServerOnce)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime minuteAgo = now.addSecs(-60);
    // In the last minute before midnight, minuteAgo falls on the previous day, so the first entry
    // would not be due today.
    if (minuteAgo.date() != now.date())
        GTEST_SKIP() << "too close to midnight for a notice due earlier today";
    const auto at = [](const QDateTime& moment) { return QTime(moment.time().hour(), moment.time().minute()); };
    const QList<ScheduledNotification> schedule = {
        {minuteAgo.date(), at(minuteAgo), false, QStringLiteral("You have tasks due today!"), 11},
        // A weekly reminder first due a week ago: its repetition is due now.
        {minuteAgo.date().addDays(-7), at(minuteAgo), true, QStringLiteral("Time to fill in your timesheet!"), 1},
        {now.date().addDays(-1), QTime(0, 0), false, QStringLiteral("yesterday's"), 11},
        {now.date().addDays(1), at(now), false, QStringLiteral("tomorrow's"), 11},
        {now.date().addDays(1), at(now), true, QStringLiteral("next week's"), 1},
    };
    ASSERT_TRUE(NotificationSchedule::save(QDir(data).filePath(NotificationSchedule::fileName()), schedule));

    EXPECT_EQ(runOnce(), 0);
    ASSERT_EQ(server.calls.size(), 2);
    EXPECT_EQ(server.calls[0].summary, "You have tasks due today!");
    EXPECT_EQ(server.calls[0].hints.value("x-zorv-selected-tab-id").toInt(), 11);
    EXPECT_EQ(server.calls[1].summary, "Time to fill in your timesheet!");
    EXPECT_EQ(server.calls[1].hints.value("x-zorv-selected-tab-id").toInt(), 1);
    for (const auto& c : server.calls) {
        EXPECT_EQ(c.appName, "Zorv");
        EXPECT_EQ(c.hints.value("desktop-entry").toString(), "zorv");
        // Under the notification interface, a timeout of -1 leaves the display time to the server.
        EXPECT_EQ(c.timeout, -1);
    }

    // The notifier remembers what it has shown, across runs.
    EXPECT_EQ(runOnce(), 0);
    EXPECT_EQ(server.calls.size(), 2);
}

// The notifier is not on the bus until the Reload call, so the bus starts it from the service
// file, and it then shows the due notice.
TEST_F(NotifierDBusTest, TheApplicationsCallStartsTheResidentNotifier)
{
    const QDateTime minuteAgo = QDateTime::currentDateTime().addSecs(-60);
    if (minuteAgo.date() != QDate::currentDate())
        GTEST_SKIP() << "too close to midnight for a notice due earlier today";
    ASSERT_TRUE(NotificationSchedule::save(
        QDir(data).filePath(NotificationSchedule::fileName()),
        {{minuteAgo.date(), QTime(minuteAgo.time().hour(), minuteAgo.time().minute()), false, QStringLiteral("due"), 11}}));
    ASSERT_FALSE(notifierOnBus());

    // What LocalNotifications sends after writing a schedule.
    QDBusMessage reload = QDBusMessage::createMethodCall(LocalNotifications::NotifierService, LocalNotifications::NotifierPath,
                                                         LocalNotifications::NotifierService, QStringLiteral("Reload"));
    // asyncCall does not block, and waitFor keeps the event loop running so the fake server can
    // answer the notifier.
    bus->asyncCall(reload);
    ASSERT_TRUE(waitFor([&] { return server.calls.size() == 1; }));
    EXPECT_TRUE(notifierOnBus());
    EXPECT_EQ(server.calls[0].summary, "due");

    // It stays, and a second Reload shows nothing twice.
    bus->asyncCall(reload);
    // The condition never holds, so this is a fixed 300 ms wait that gives a repeated notice time
    // to arrive.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(server.calls.size(), 1);

    bus->asyncCall(QDBusMessage::createMethodCall(LocalNotifications::NotifierService, LocalNotifications::NotifierPath,
                                                  LocalNotifications::NotifierService, QStringLiteral("Quit")));
    // After Quit the notifier's name must leave the bus.
    EXPECT_TRUE(waitFor([&] { return !notifierOnBus(); }));
}

// The address names a socket that does not exist. The notifier, started without --once, must still
// end, with exit code 0 and a message on standard error.
TEST(NotifierWithoutBus, ExitsQuietlyWithoutASessionBus)
{
    QTemporaryDir dir;
    QProcess notifier;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.filePath("none"));
    notifier.setProcessEnvironment(env);
    notifier.start(QStringLiteral(ZORV_NOTIFIER), {QStringLiteral("--folder"), dir.path()});
    ASSERT_TRUE(notifier.waitForFinished(20000));
    EXPECT_EQ(notifier.exitCode(), 0);
    EXPECT_TRUE(notifier.readAllStandardError().contains("no session bus"));
}

} // namespace
} // namespace zorv::test

#include "notifier_dbus_test.moc"
