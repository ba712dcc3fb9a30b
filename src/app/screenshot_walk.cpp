#include "screenshot_walk.h"

#include "shell/app_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace zorv {

namespace {
// Long enough for loaders, list fills and the style's transitions to settle.
constexpr int SettleMs = 450;
constexpr int WideThreshold = 600;
}

ScreenshotWalk::ScreenshotWalk(QQuickWindow* window, QString folder, QList<QSize> sizes, QObject* parent)
    : QObject(parent), window_(window), folder_(std::move(folder)), sizes_(std::move(sizes))
{
    for (const QSize& size : sizes_)
        for (const QString& screen : screensFor(size))
            steps_.append({size, screen});
}

bool ScreenshotWalk::isWide(const QSize& size) { return size.width() >= WideThreshold; }

QStringList ScreenshotWalk::screensFor(const QSize& size)
{
    QStringList screens;
    if (isWide(size))
        screens = {"calendar", "tasks", "tasks-due", "courses", "tags", "search", "next-month", "entry", "entry-edit", "add-time",
                   "month-chart"};
    else
        screens = {"calendar", "tasks", "tasks-due", "courses", "courses-archived", "tags", "charts", "next-month", "search-tasks",
                   "entry", "entry-edit", "add-time"};
    screens << "course-tags-picker" << "course-detail-footer" << "task-due-picker" << "course-discard";
    screens << "timer" << "timer-running" << "demo-remove" << "course-detail" << "task-detail" << "tag-detail" << "course-time"
            << "task-edit" << "entry-course-picker" << "entry-tags" << "entry-hours";
    screens << "timer-create-course" << "expense-photo-viewer";
    // Last, so that every walk widens the window over what the screens before left open.
    screens << "create-menu";
    return screens;
}

void ScreenshotWalk::start(AppController* controller)
{
    controller_ = controller;
    QDir().mkpath(folder_);
    QTimer::singleShot(0, this, &ScreenshotWalk::next);
}

void ScreenshotWalk::next()
{
    // The controller starts a first run's load only once the event loop runs, and it may start
    // one again (a store reset): each step waits for it, and the loaded data is shown.
    if (controller_ && controller_->isLoadingDemoData()) {
        connect(controller_, &AppController::demoLoadFinished, this, [this] { QTimer::singleShot(0, this, &ScreenshotWalk::next); },
                Qt::SingleShotConnection);
        return;
    }
    ++at_;
    if (!window_ || at_ >= steps_.size()) {
        QCoreApplication::exit(failed_ || !window_ ? 1 : 0);
        return;
    }
    const Step& step = steps_[at_];
    if (window_->size() != step.size)
        window_->resize(step.size);
    QMetaObject::invokeMethod(window_, "showScreen", Q_ARG(QVariant, step.screen));
    QTimer::singleShot(SettleMs, this, &ScreenshotWalk::grab);
}

void ScreenshotWalk::grab()
{
    const Step& step = steps_[at_];
    QString file = QDir(folder_).filePath(QStringLiteral("%1-%2.png").arg(isWide(step.size) ? "tablet" : "phone", step.screen));
    QImage image = window_->grabWindow();
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "zorv: cannot write %s\n", qPrintable(file));
        failed_ = true;
    } else {
        std::printf("%s\n", qPrintable(file));
        std::fflush(stdout);
    }
    next();
}

} // namespace zorv
