#include "app_launch.h"

#include "calendar/calendar_model.h"
#include "scratch_data.h"
#include "shell/app_controller.h"
#include "shell/display_settings.h"
#include "shell/user_settings.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>

namespace zorv {

namespace {

// The window's size and place inside the screen's free area: a remembered or default size larger
// than the screen (a smaller screen, a scale factor) is cut to it.
QRect fitToScreen(QRect wanted, const QRect& available)
{
    if (!available.isValid())
        return wanted;
    wanted.setWidth(std::min(wanted.width(), available.width()));
    wanted.setHeight(std::min(wanted.height(), available.height()));
    if (wanted.right() > available.right())
        wanted.moveRight(available.right());
    if (wanted.bottom() > available.bottom())
        wanted.moveBottom(available.bottom());
    if (wanted.left() < available.left())
        wanted.moveLeft(available.left());
    if (wanted.top() < available.top())
        wanted.moveTop(available.top());
    return wanted;
}

} // namespace

AppLaunch::AppLaunch(Options options) : options_(std::move(options)) {}

AppLaunch::~AppLaunch()
{
    // The window goes first, with every item still being made in the background finished or
    // dropped; then the engine. The window's models reach the controller's store while they go.
    if (window_) {
        window_->hide();
        QCoreApplication::processEvents();
        delete window_;
    }
    engine_.reset();
    controller_.reset();
}

void AppLaunch::prepareApplication()
{
    QGuiApplication::setOrganizationName("zorv");
    QGuiApplication::setApplicationName("zorv");
    QGuiApplication::setApplicationDisplayName("Zorv");
    QGuiApplication::setDesktopFileName("zorv");
    QGuiApplication::setWindowIcon(QIcon(":/zorv.svg"));
    // Without a desktop platform theme (offscreen) Qt searches only its resources for icon themes.
    QStringList iconPaths = QIcon::themeSearchPaths();
    for (const QString& dir : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory))
        if (!iconPaths.contains(dir))
            iconPaths << dir;
    QIcon::setThemeSearchPaths(iconPaths);
    QIcon::setThemeName("breeze");
    QQuickStyle::setStyle("Material");
}

bool AppLaunch::start()
{
    controller_ = std::make_unique<AppController>(options_.folder);
    // The pictures are of a seeded sample month, not of the demonstration data.
    controller_->setFirstActionEnabled(!options_.seedSampleMonth);
    if (!controller_->start()) {
        error_ = controller_->lastError();
        return false;
    }
    installUserDisplaySettings();
    // Read before the window is built, so that its lists start with the user's settings instead of
    // being built again when the controller reads them after the first frame.
    UserSettings::instance().readSettings();
    if (options_.seedSampleMonth) {
        try {
            seedScratchStore(CalendarModel::currentDay());
        } catch (const std::exception& e) {
            error_ = QString::fromUtf8(e.what());
            return false;
        }
    }

    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath("qrc:/qt/qml");
    QRect initial;
    bool maximized = false;
    if (!options_.screenshots) {
        // The window opens where and as large as it was left, within the screen. It is built at
        // that size, so that a wide window does not build the narrow layout first and then the
        // wide one.
        QSettings windowSettings;
        QRect remembered = windowSettings.value("window/geometry").toRect();
        if (!remembered.isValid() || remembered.width() < 320 || remembered.height() < 400)
            remembered = {};
        maximized = windowSettings.value("window/maximized").toBool();
        const QRect available = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry() : QRect();
        if (maximized && available.isValid())
            initial = available;
        else if (remembered.isValid())
            initial = fitToScreen(remembered, available);
        else if (available.isValid())
            initial = fitToScreen(QRect(available.topLeft(), QSize(390, 844)), available);
        if (initial.isValid())
            engine_->setInitialProperties({{"width", initial.width()}, {"height", initial.height()}});
    }
    engine_->load(QUrl("qrc:/qt/qml/Zorv/Shell/Main.qml"));
    if (engine_->rootObjects().isEmpty()) {
        error_ = "the window could not be built";
        return false;
    }
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
    if (!options_.screenshots) {
        if (initial.isValid() && !maximized)
            window_->setGeometry(initial);
        if (maximized)
            window_->showMaximized();
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, window_, [window = window_] {
            QSettings windowSettings;
            const bool maximized = window->visibility() == QWindow::Maximized;
            windowSettings.setValue("window/maximized", maximized);
            // A maximized window keeps the size it is restored to.
            if (!maximized && window->visibility() != QWindow::FullScreen)
                windowSettings.setValue("window/geometry", window->geometry());
        });
    }
    followApplicationState();
    return true;
}

void AppLaunch::followApplicationState()
{
    AppController* controller = controller_.get();
    QQuickWindow* window = window_;
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, window, [window, controller](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            controller->applicationDidBecomeActive();
        } else {
            QMetaObject::invokeMethod(window, "saveState");
            controller->applicationWillResignActive();
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [window, controller] {
        QMetaObject::invokeMethod(window, "saveState");
        controller->applicationWillTerminate();
    });
}

} // namespace zorv
