#pragma once

#include <QQmlApplicationEngine>
#include <QString>

#include <memory>

class QQuickWindow;

namespace zorv {

class AppController;

// Opens the store and builds the window as the program does: the program and the journey tests
// that drive the real window share it. Needs the QGuiApplication.
class AppLaunch {
public:
    struct Options {
        QString folder;          // empty: $ZORV_HOME, else the application data folder
        bool screenshots = false; // fixed sizes, no remembered geometry
        bool seedSampleMonth = false;
    };

    explicit AppLaunch(Options options);
    ~AppLaunch();

    // False with error() set when the store cannot be opened or the window not built.
    bool start();
    QString error() const { return error_; }
    QQuickWindow* window() const { return window_; }
    AppController& controller() const { return *controller_; }

    // Names the program and sets the icon and style; before the first window.
    static void prepareApplication();

private:
    void restoreGeometry();
    void followApplicationState();

    Options options_;
    std::unique_ptr<AppController> controller_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    QString error_;
};

} // namespace zorv
