/*
 * Drives the application inside the test process: a Journey points the per-user config, data and
 * home folders at its own folder, start() launches AppLaunch, shows the window and waits for a
 * first frame, and quit() (also run by the destructor) saves state the way a real quit does. find,
 * findAll, findText and texts walk only the shown item tree, polling until a timeout where one is
 * given. click, type and key send synthetic mouse and key events with short waits between them, so
 * each event's effects run before the next arrives. cli runs the command-line tool as a separate
 * process on the same store folder, so tests can seed and check data outside the UI.
 */
#include "journey.h"

#include "app_launch.h"
#include "shell/app_controller.h"

#include <QCoreApplication>

#include <atomic>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QImage>
#include <QQuickWindow>
#include <QTest>

namespace journey {

namespace {

// An item counts as shown only when it is visible, not fully transparent and has non-zero width
// and height.
bool shown(QQuickItem* item)
{
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

void walk(QQuickItem* item, const std::function<bool(QQuickItem*)>& visit)
{
    // A hidden item's whole subtree is skipped, so children of a collapsed panel are never found
    // even if their own flags say visible.
    if (!shown(item))
        return;
    // visit returning false stops the descent into this item's children only; siblings at the
    // parent's level are still walked.
    if (!visit(item))
        return;
    const auto children = item->childItems();
    for (QQuickItem* child : children)
        walk(child, visit);
}

} // namespace

QString cliPath() { return QStringLiteral(ZORV_CLI_PATH); }

// Gives an empty string for a null item and for items that have no "text" property.
QString textOf(QQuickItem* item)
{
    if (!item)
        return {};
    QVariant text = item->property("text");
    return text.isValid() ? text.toString() : QString();
}

Journey::Journey(QSize size) : Journey(size, QString()) {}

// With no folder given, home_'s path is used; the environment is set here, before start(), so the
// launched program reads its per-user files from this folder.
Journey::Journey(QSize size, const QString& folder) : folder_(folder.isEmpty() ? home_.path() : folder), size_(size)
{
    // Remembered window places and other per-user files stay inside the journey's folder.
    qputenv("XDG_CONFIG_HOME", QDir(folder_).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(folder_).filePath("data").toUtf8());
    qputenv("HOME", folder_.toUtf8());
}

Journey::~Journey() { quit(); }

bool Journey::start()
{
    zorv::AppLaunch::Options options;
    options.folder = folder_;
    // launch_ owns the running application; the window pointer below belongs to it.
    launch_ = std::make_unique<zorv::AppLaunch>(options);
    if (!launch_->start()) {
        qWarning("the application did not start: %s", qPrintable(launch_->error()));
        return false;
    }
    window_ = launch_->window();
    // A default-constructed QSize is invalid, so the window then keeps the size it opened with.
    if (size_.isValid())
        window_->resize(size_);
    window_->show();
    window_->requestActivate();
    if (!QTest::qWaitForWindowExposed(window_, 10000))
        return false;
    // Frames are swapped on the render thread.
    auto framed = std::make_shared<std::atomic<bool>>(false);
    auto connection = QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [framed] { *framed = true; }, Qt::DirectConnection);
    const bool shown = waitFor([&] { return framed->load(); }, 10000);
    QObject::disconnect(connection);
    return shown;
}

void Journey::quit()
{
    // Returns at once if never started or already quit, so the destructor after an explicit quit
    // does nothing more.
    if (!launch_)
        return;
    // What the program does on quit: the window's state and the controller's are saved.
    QMetaObject::invokeMethod(window_, "saveState");
    launch_->controller().applicationWillTerminate();
    launch_.reset();
    window_ = nullptr;
    settle(50);
}

// Returns the first match in depth-first order, or null once ms passes without one.
QQuickItem* Journey::find(const QString& objectName, int ms)
{
    QQuickItem* found = nullptr;
    waitFor([&] {
        auto all = findAll(objectName);
        found = all.isEmpty() ? nullptr : all.first();
        return found != nullptr;
    }, ms);
    return found;
}

QList<QQuickItem*> Journey::findAll(const QString& objectName)
{
    QList<QQuickItem*> out;
    if (!window_)
        return out;
    walk(window_->contentItem(), [&](QQuickItem* item) {
        if (item->objectName() == objectName)
            out << item;
        return true;
    });
    return out;
}

QQuickItem* Journey::findText(const QString& text, int ms)
{
    QQuickItem* found = nullptr;
    waitFor([&] {
        // Reset on every poll so a stale match from an earlier pass is not returned.
        found = nullptr;
        walk(window_->contentItem(), [&](QQuickItem* item) {
            if (!found && textOf(item) == text)
                found = item;
            // Once something is found, each further visit returns false, so no more subtrees are
            // entered.
            return !found;
        });
        return found != nullptr;
    }, ms);
    return found;
}

QStringList Journey::texts()
{
    QStringList out;
    if (!window_)
        return out;
    walk(window_->contentItem(), [&](QQuickItem* item) {
        const QString t = textOf(item);
        if (!t.isEmpty())
            out << t;
        return true;
    });
    return out;
}

void Journey::click(QQuickItem* item, QPointF offset)
{
    if (!item)
        return;
    // A hand waits for a screen sliding in to come to rest before it taps.
    QPointF last(-1e9, -1e9);
    int still = 0;
    waitFor([&] {
        const QPointF at = item->mapToScene(QPointF(0, 0));
        still = at == last ? still + 1 : 0;
        last = at;
        if (still < 3)
            settle(30);
        return still >= 3;
    }, 3000);
    // offset is in the item's own coordinates; a null offset means the item's centre.
    const QPointF centre = offset.isNull() ? QPointF(item->width() / 2, item->height() / 2) : offset;
    clickAt(item->mapToScene(centre));
}

void Journey::clickAt(QPointF pos)
{
    // Press and release apart, as a hand does: the press's effects (focus moving, a field giving
    // its value) run before the release arrives.
    QTest::mousePress(window_, Qt::LeftButton, Qt::NoModifier, pos.toPoint());
    settle(30);
    QTest::mouseRelease(window_, Qt::LeftButton, Qt::NoModifier, pos.toPoint());
    settle(80);
}

void Journey::type(const QString& text)
{
    for (QChar c : text) {
        // Each character goes as its own press and release with Key_unknown and the character as
        // text, so fields get text input rather than shortcut keys.
        QTest::sendKeyEvent(QTest::Press, window_, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window_, Qt::Key_unknown, QString(c), Qt::NoModifier);
        settle(5);
    }
    settle(50);
}

void Journey::key(int key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyPress(window_, static_cast<Qt::Key>(key), modifiers);
    QTest::keyRelease(window_, static_cast<Qt::Key>(key), modifiers);
    // The 80 ms wait lets shortcuts such as Ctrl+S or Tab take effect before the next step.
    settle(80);
}

void Journey::resize(QSize size)
{
    window_->resize(size);
    // Waits until the window reports the new size, then 300 ms for layouts to follow it.
    waitFor([&] { return window_->width() == size.width() && window_->height() == size.height(); }, 3000);
    settle(300);
}

bool Journey::waitFor(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked first, so one that already holds returns true without processing
    // events; otherwise events run for up to 20 ms per round, followed by a 10 ms wait.
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

void Journey::settle(int ms) { QTest::qWait(ms); }

void Journey::shot(const QString& name)
{
    // Screenshots are taken only when ZORV_JOURNEY_SHOTS names a folder; otherwise this does
    // nothing.
    const QString dir = qEnvironmentVariable("ZORV_JOURNEY_SHOTS");
    if (dir.isEmpty() || !window_)
        return;
    QDir().mkpath(dir);
    window_->grabWindow().save(QDir(dir).filePath(name + ".png"));
}

QQuickItem* Journey::focusItem() const { return window_ ? window_->activeFocusItem() : nullptr; }

QString Journey::cli(const QStringList& args, int* exitCode) const
{
    QProcess process;
    // "--store folder_" points the tool at the app's own store; it waits up to 30 s, and the
    // trimmed stdout is returned whatever the exit code.
    process.start(cliPath(), QStringList{"--store", folder_} + args);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace journey
