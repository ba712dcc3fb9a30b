#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace zorv {

class AppController;

// Demo mode for the screens: while the store holds the demonstration data, every create or
// change asks first and is turned into the offer to remove that data. Also carries the demo
// notice and the progress of the demo load, which the controller reports through its seams.
class DemoMode : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // 0..1 while loading.
    Q_PROPERTY(double progress READ progress NOTIFY loadingChanged)
public:
    explicit DemoMode(AppController* controller, QObject* parent = nullptr);
    ~DemoMode() override;
    static DemoMode* create(QQmlEngine*, QJSEngine*);

    bool active() const;
    bool loading() const;
    double progress() const { return progress_; }

    // True when the change must not go ahead: demo data is loaded (the remove dialog is asked
    // for) or still loading.
    Q_INVOKABLE bool interceptChange();
    // The timer's Start/Stop: starting in demo mode asks for the removal like any change, but
    // the demo's running clock can be stopped (only its own entry changes) so that it does not
    // run on for ever.
    Q_INVOKABLE bool interceptClock(bool running);
    // "Remove" of the dialog: empties the store; the screens reload through the controller.
    Q_INVOKABLE void removeDemoData();

    // The controller's demoLoadProgress seam.
    void setProgress(int done, int total);

signals:
    void activeChanged();
    void loadingChanged();
    // Show "Start using Zorv" (remove the demo data?).
    void removeDialogRequested();
    // Show "Demo Mode" (the notice after loading and on each activation).
    void noticeRequested();

private:
    AppController* controller_;
    double progress_ = 0;
    bool loadingShown_ = false;
};

} // namespace zorv
