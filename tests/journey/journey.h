#pragma once

// Drives the real application window as a person does: the program's own start-up on a fresh
// data folder, a real X window (Xvfb, started by the test program), mouse and key events sent to
// the window, and what the window shows read back from its items (object names, texts) and what
// the store holds read back through zorv-cli.
#include <QPointF>
#include <QQuickItem>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QQuickWindow;

namespace zorv {
class AppLaunch;
}

namespace journey {

class Journey {
public:
    // A fresh data folder and settings; the window at that size.
    explicit Journey(QSize size);
    // On a folder of another journey (a program started again after a crash).
    Journey(QSize size, const QString& folder);
    ~Journey();

    // Starts the application on the folder: true once its first frame is out.
    bool start();
    // The application closed as on quit (its state saved), ready to start again on the same folder.
    void quit();
    QString folder() const { return folder_; }
    QQuickWindow* window() const { return window_; }

    // The visible item of that object name (the first in the window's tree), waiting up to
    // `ms` for it to appear; nullptr when none does.
    QQuickItem* find(const QString& objectName, int ms = 5000);
    QList<QQuickItem*> findAll(const QString& objectName);
    // The visible item whose "text" is exactly that text.
    QQuickItem* findText(const QString& text, int ms = 5000);
    // Every visible text in the window (labels, fields, buttons), in tree order.
    QStringList texts();

    void click(QQuickItem* item, QPointF offset = {});
    void clickAt(QPointF windowPos);
    void type(const QString& text);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void resize(QSize size);
    // Runs the event loop until the condition holds (true) or the time is up (false).
    bool waitFor(const std::function<bool()>& condition, int ms = 5000);
    void settle(int ms = 100);

    // zorv-cli on the folder; its standard output, trimmed. exitCode gets its status.
    QString cli(const QStringList& args, int* exitCode = nullptr) const;
    QQuickItem* focusItem() const;
    // A picture of the window, when ZORV_JOURNEY_SHOTS names a folder (to see what a failing
    // journey saw).
    void shot(const QString& name);

private:
    QTemporaryDir home_;
    QString folder_;
    QSize size_;
    std::unique_ptr<zorv::AppLaunch> launch_;
    QQuickWindow* window_ = nullptr;
};

QString cliPath();
// Reads a property of an item as text ("" when it has none).
QString textOf(QQuickItem* item);

} // namespace journey
