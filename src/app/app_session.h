#pragma once

#include <QString>

#include <memory>

namespace zorv {

class ObjectContext;
class PersistentStore;

// The one place where the application opens its store: the data folder, the settings file, the
// main context and the entity services over it. The screens reach the store only through the
// services configured here.
class AppSession {
public:
    AppSession();
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    static AppSession* instance();

    // $ZORV_HOME when set, else the application data folder.
    static QString defaultDataFolder();

    // Opens (creating when missing) "zorv.sqlite" and "settings.plist" in the folder. False with
    // lastError() when the folder, the store or the settings cannot be used.
    bool open(const QString& dataFolder);
    QString lastError() const { return lastError_; }

    QString dataFolder() const { return dataFolder_; }
    QString persistentStorePath() const;
    ObjectContext* managedObjectContext() const { return main_.get(); }

    // The settings store written to its file (on leaving and when the window loses focus).
    void flush();

private:
    QString dataFolder_;
    QString lastError_;
    std::shared_ptr<PersistentStore> store_;
    std::shared_ptr<ObjectContext> main_;
};

} // namespace zorv
