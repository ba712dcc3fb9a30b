/*
 * Opens the application's data in a fixed order: the folder, the settings file, the SQLite store,
 * then a main context handed to the mediator factory, and last the user settings. The session
 * built most recently is the one instance() returns. Its destructor writes the settings file out
 * when a context was opened.
 */
#include "app_session.h"

#include "services/mediator_factory.h"
#include "shell/display_settings.h"
#include "shell/settings_store.h"
#include "shell/user_settings.h"
#include "store/context.h"
#include "store/database.h"

#include <QDir>
#include <QStandardPaths>

namespace zorv {

namespace {
// Set by every constructor; cleared only by the destructor of the session it points to.
AppSession* current = nullptr;
}

AppSession::AppSession() { current = this; }

AppSession::~AppSession()
{
    flush();
    // An older session's destructor leaves a newer session registered.
    if (current == this)
        current = nullptr;
}

AppSession* AppSession::instance() { return current; }

QString AppSession::defaultDataFolder()
{
    QString home = qEnvironmentVariable("ZORV_HOME");
    if (!home.isEmpty())
        return home;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool AppSession::open(const QString& dataFolder)
{
    // mkpath also succeeds for a folder that already exists; an empty path is refused before it is
    // tried.
    if (dataFolder.isEmpty() || !QDir().mkpath(dataFolder)) {
        lastError_ = QStringLiteral("cannot use the data folder \"%1\"").arg(dataFolder);
        return false;
    }
    dataFolder_ = QDir(dataFolder).absolutePath();
    auto load = SettingsStore::configureShared(QDir(dataFolder_).filePath("settings.plist").toStdString());
    // Only a Failed load stops the opening; any other status goes on.
    if (load.status == SettingsStore::LoadStatus::Failed) {
        lastError_ = QStringLiteral("cannot read the settings: %1").arg(QString::fromStdString(load.message));
        return false;
    }
    try {
        store_ = PersistentStore::open(persistentStorePath().toStdString());
    } catch (const std::exception& e) {
        lastError_ = QString::fromStdString(e.what());
        return false;
    }
    // The factory is configured only after the store opened, so a failed open leaves it as it was.
    main_ = std::make_shared<ObjectContext>(store_);
    auto& factory = MediatorFactory::instance();
    factory.configure(main_);
    // No operation queue behind the screens yet: changes stay local, as offline.
    factory.setSyncModeProvider([] { return false; });
    UserSettings::instance().readSettings();
    installUserDisplaySettings();
    return true;
}

QString AppSession::persistentStorePath() const { return QDir(dataFolder_).filePath("zorv.sqlite"); }

void AppSession::flush()
{
    // Before a successful open there is no context, and the settings are not flushed.
    if (main_)
        SettingsStore::shared().flush();
}

} // namespace zorv
