#include "shell/app_controller.h"
#include "shell/display_settings.h"
#include "shell/user_settings.h"
#include "calendar/calendar_model.h"
#include "qml_plugins.h"
#include "scratch_data.h"
#include "screenshot_walk.h"
#include "shell/app_shell.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

QList<QSize> parseSizes(const QString& text)
{
    if (text.isEmpty())
        return {QSize(390, 844), QSize(1180, 820)};
    QList<QSize> sizes;
    for (const QString& part : text.split(',')) {
        auto wh = part.split('x');
        bool okW = false, okH = false;
        int w = wh.value(0).toInt(&okW), h = wh.value(1).toInt(&okH);
        if (wh.size() != 2 || !okW || !okH || w < 200 || h < 200 || w > 8000 || h > 8000)
            return {};
        sizes << QSize(w, h);
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv)
{
    bool screenshots = false;
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--screenshots") == 0)
            screenshots = true;
    if (screenshots) {
        // Pictures need no display and come out the same on every machine.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName("zorv");
    QGuiApplication::setApplicationName("zorv");
    QGuiApplication::setApplicationDisplayName("Zorv");
    QGuiApplication::setDesktopFileName("zorv");
    QGuiApplication::setWindowIcon(QIcon(":/zorv.svg"));

    QCommandLineParser parser;
    parser.setApplicationDescription("Zorv, a time and expense tracker for students.");
    parser.addHelpOption();
    QCommandLineOption shotsOption("screenshots", "Write one PNG per screen into DIR, then quit.", "DIR");
    QCommandLineOption sizeOption("size", "Window sizes for --screenshots (WxH[,WxH]).", "WxH");
    parser.addOption(shotsOption);
    parser.addOption(sizeOption);
    parser.process(app);
    QList<QSize> sizes = parseSizes(parser.value(sizeOption));
    if (sizes.isEmpty()) {
        std::fprintf(stderr, "zorv: --size takes WxH[,WxH]\n");
        return 2;
    }

    QString folder; // the controller's default: $ZORV_HOME, else the application data folder
    std::unique_ptr<QTemporaryDir> scratch;
    bool seed = false;
    if (screenshots && qEnvironmentVariableIsEmpty("ZORV_HOME")) {
        scratch = std::make_unique<QTemporaryDir>();
        folder = scratch->path();
        seed = true;
    }
    zorv::AppController controller(folder);
    // The pictures are of a seeded sample month, not of the demonstration data.
    controller.setFirstActionEnabled(!seed);
    if (!controller.start()) {
        std::fprintf(stderr, "zorv: %s\n", qPrintable(controller.lastError()));
        return 1;
    }
    zorv::installUserDisplaySettings();
    // Read before the window is built, so that its lists start with the user's settings instead of
    // being built again when the controller reads them after the first frame.
    zorv::UserSettings::instance().readSettings();
    if (seed) {
        try {
            zorv::seedScratchStore(zorv::CalendarModel::currentDay());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorv: %s\n", e.what());
            return 1;
        }
    }

    // Without a desktop platform theme (offscreen) Qt searches only its resources for icon themes.
    QStringList iconPaths = QIcon::themeSearchPaths();
    for (const QString& dir : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory))
        if (!iconPaths.contains(dir))
            iconPaths << dir;
    QIcon::setThemeSearchPaths(iconPaths);
    QIcon::setThemeName("breeze");
    QQuickStyle::setStyle("Material");
    QQmlApplicationEngine engine;
    engine.addImportPath("qrc:/qt/qml");

    // The window opens where and as large as it was left (not for the pictures, which fix their
    // sizes). It is built at that size, so that a wide window does not build the narrow layout
    // first and then the wide one.
    QSettings windowSettings;
    QRect geometry;
    bool maximized = false;
    if (!screenshots) {
        geometry = windowSettings.value("window/geometry").toRect();
        if (!geometry.isValid() || geometry.width() < 320 || geometry.height() < 400)
            geometry = {};
        maximized = windowSettings.value("window/maximized").toBool();
        QRect initial = geometry;
        if (maximized && QGuiApplication::primaryScreen())
            initial = QGuiApplication::primaryScreen()->availableGeometry();
        if (initial.isValid())
            engine.setInitialProperties({{"width", initial.width()}, {"height", initial.height()}});
    }
    engine.load(QUrl("qrc:/qt/qml/Zorv/Shell/Main.qml"));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());

    if (!screenshots) {
        if (geometry.isValid())
            window->setGeometry(geometry);
        if (maximized)
            window->showMaximized();
        QObject::connect(&app, &QCoreApplication::aboutToQuit, window, [window, &windowSettings] {
            const bool maximized = window->visibility() == QWindow::Maximized;
            windowSettings.setValue("window/maximized", maximized);
            // A maximized window keeps the size it is restored to.
            if (!maximized && window->visibility() != QWindow::FullScreen)
                windowSettings.setValue("window/geometry", window->geometry());
        });
    }

    QObject::connect(&app, &QGuiApplication::applicationStateChanged, window, [window, &controller](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            controller.applicationDidBecomeActive();
        } else {
            QMetaObject::invokeMethod(window, "saveState");
            controller.applicationWillResignActive();
        }
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window, [window, &controller] {
        QMetaObject::invokeMethod(window, "saveState");
        controller.applicationWillTerminate();
    });

    std::unique_ptr<zorv::ScreenshotWalk> walk;
    if (screenshots) {
        walk = std::make_unique<zorv::ScreenshotWalk>(window, parser.value(shotsOption), sizes);
        walk->start(&controller);
    }
    return app.exec();
}
