#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace zorv {

class AppController;

// The controller's alerts for the window: the service's notices and the one-time feedback and
// rating prompts, with what their buttons open.
class ShellNotices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ShellNotices(AppController* controller, QObject* parent = nullptr);
    ~ShellNotices() override;
    static ShellNotices* create(QQmlEngine*, QJSEngine*);

    // The page a notice's link opens: the link with the interface language appended.
    Q_INVOKABLE static QUrl infoUrl(const QString& url);
    // "Send Email": a mail to the support address, subject "Feedback (zorviphonestudent <version>)".
    Q_INVOKABLE static QUrl feedbackMailUrl();
    Q_INVOKABLE static QUrl reviewUrl();
    Q_INVOKABLE static bool open(const QUrl& url);

signals:
    // mandatory: the only button is "Dismiss" and closing opens the link; else "Ok" and "More Info".
    void notificationRequested(const QString& message, bool mandatory, const QString& url);
    void feedbackPromptRequested();
    void ratingPromptRequested();

private:
    AppController* controller_;
};

} // namespace zorv
