/*
 * Starts the application, optionally in a screenshot mode that renders offscreen with the software
 * renderer. In that mode it seeds a sample month into a temporary folder unless ZORV_HOME is set,
 * and hands the window to a ScreenshotWalk that writes one picture per screen. The --screenshots
 * flag is scanned from argv before QGuiApplication exists, because the platform and graphics API
 * must be chosen before the application object is built. The full option parser runs afterwards.
 */
#include "app_launch.h"
#include "qml_plugins.h"
#include "screenshot_walk.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// Empty text gives the two default sizes; any malformed part, or a side outside 200 to 8000,
// rejects the whole list by returning empty, so "800x600,100x100" gives nothing and main exits
// with a usage error.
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
    zorv::AppLaunch::prepareApplication();

    QCommandLineParser parser;
    parser.setApplicationDescription("Zorv, a time and expense tracker for students.");
    parser.addHelpOption();
    QCommandLineOption shotsOption("screenshots", "Write one PNG per screen into DIR, then quit.", "DIR");
    QCommandLineOption sizeOption("size", "Window sizes for --screenshots (WxH[,WxH]).", "WxH");
    parser.addOption(shotsOption);
    parser.addOption(sizeOption);
    parser.process(app);
    // The sizes are checked even without --screenshots, so a bad --size always ends the program
    // with exit code 2.
    QList<QSize> sizes = parseSizes(parser.value(sizeOption));
    if (sizes.isEmpty()) {
        std::fprintf(stderr, "zorv: --size takes WxH[,WxH]\n");
        return 2;
    }

    zorv::AppLaunch::Options options; // the folder: $ZORV_HOME, else the application data folder
    // Declared before launch, so the temporary folder is removed only after the launch object is
    // destroyed at the end of main.
    std::unique_ptr<QTemporaryDir> scratch;
    if (screenshots && qEnvironmentVariableIsEmpty("ZORV_HOME")) {
        scratch = std::make_unique<QTemporaryDir>();
        options.folder = scratch->path();
        options.seedSampleMonth = true;
    }
    options.screenshots = screenshots;
    zorv::AppLaunch launch(options);
    if (!launch.start()) {
        std::fprintf(stderr, "zorv: %s\n", qPrintable(launch.error()));
        return 1;
    }
    QQuickWindow* window = launch.window();

    // Declared after launch, so the walk is destroyed before the launch object and window it uses.
    std::unique_ptr<zorv::ScreenshotWalk> walk;
    if (screenshots) {
        walk = std::make_unique<zorv::ScreenshotWalk>(window, parser.value(shotsOption), sizes);
        walk->start(&launch.controller());
    }
    return app.exec();
}
