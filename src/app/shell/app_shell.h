#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace zorv {

// The window's state that outlives a layout: the phone's tabs in their order and the selected
// tab of each layout, kept in the settings ("tab_order", "selected_tab").
class AppShell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList phoneTabs READ phoneTabs NOTIFY tabsChanged)
    Q_PROPERTY(int phoneTabIndex READ phoneTabIndex WRITE setPhoneTabIndex NOTIFY phoneTabIndexChanged)
    Q_PROPERTY(int padTabIndex READ padTabIndex WRITE setPadTabIndex NOTIFY padTabIndexChanged)
    Q_PROPERTY(bool syncMode READ syncMode NOTIFY tabsChanged)
    // The clock runs: the phone's calendar tab carries the badge, the wide toolbar's clock turns.
    Q_PROPERTY(bool clockRunning READ clockRunning NOTIFY clockRunningChanged)
    // The entry the clock times; choosing it in a list opens the timer rather than the editor.
    Q_PROPERTY(QString runningEntryUri READ runningEntryUri NOTIFY clockRunningChanged)
public:
    // Tab tags of the phone layout.
    enum Tab { Calendar = 1, Tasks = 11, Courses = 12, Clients = 13, Tags = 14, Charts = 21, Settings = 30, SyncErrors = 40 };
    Q_ENUM(Tab)

    explicit AppShell(QObject* parent = nullptr);
    static AppShell* create(QQmlEngine*, QJSEngine*);

    // The stored order first (tags not offered skipped), then every offered tab not yet placed,
    // in the default order. Sync Errors is offered only in sync mode.
    static std::vector<int> tabOrder(const std::optional<std::vector<int>>& stored, bool syncMode);

    QVariantList phoneTabs() const;
    int phoneTabIndex() const { return phoneTabIndex_; }
    void setPhoneTabIndex(int index);
    int padTabIndex() const { return padTabIndex_; }
    void setPadTabIndex(int index);
    bool syncMode() const;
    bool clockRunning() const;
    QString runningEntryUri() const;

    // Stores the selected tab of the layout shown and the phone's tab order, and writes the settings.
    Q_INVOKABLE void saveState(bool wide);
    // Reads the settings again (after a store reset).
    Q_INVOKABLE void reload();
    // A day ("yyyy-MM-dd") as the screens' rows show dates; empty for no day.
    Q_INVOKABLE QString dayText(const QString& dayKey) const;

signals:
    void tabsChanged();
    void phoneTabIndexChanged();
    void padTabIndexChanged();
    void clockRunningChanged();
    // The store was replaced or refilled; the list models have rebuilt themselves already.
    void localDataReloaded();

private:
    std::vector<int> tabs_;
    int phoneTabIndex_ = 0;
    int padTabIndex_ = 0;
};

} // namespace zorv
