#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

class QQuickWindow;

namespace zorv {
class AppController;
}

namespace zorv {

// Walks the window through each built screen at each size and writes one PNG per screen
// ("phone-calendar.png", "tablet-tasks.png"...), then quits the application (exit code 1 when a
// picture could not be written).
class ScreenshotWalk : public QObject {
    Q_OBJECT
public:
    ScreenshotWalk(QQuickWindow* window, QString folder, QList<QSize> sizes, QObject* parent = nullptr);
    // Waits for a demo data load of the controller (a first run) to finish, so that every picture
    // shows the data.
    void start(AppController* controller = nullptr);

    // Phone-sized windows (narrower than the split view needs) get the tab bar.
    static bool isWide(const QSize& size);
    // The screens shown at a size, by the names the window's showScreen() takes.
    static QStringList screensFor(const QSize& size);

private:
    void next();
    void grab();

    QPointer<QQuickWindow> window_;
    QPointer<AppController> controller_;
    QString folder_;
    QList<QSize> sizes_;
    struct Step {
        QSize size;
        QString screen;
    };
    QList<Step> steps_;
    int at_ = -1;
    bool failed_ = false;
};

} // namespace zorv
