/*
 * Connects the controller's notification and prompt callbacks to QML signals, which the destructor
 * removes again. It also builds the URLs that the notices open. The support and review addresses
 * are read from the settings, with built-in fallbacks.
 */
#include "shell_notices.h"

#include "shell/app_controller.h"
#include "shell/settings_store.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQmlEngine>
#include <QUrlQuery>

namespace zorv {

namespace {
// Settings that name where feedback and ratings go; the defaults are the project's own pages.
constexpr std::string_view SupportAddressKey = "support_mail_address";
constexpr std::string_view ReviewAddressKey = "store_review_address";
const char* const DefaultSupportAddress = "support@zorv.invalid";
const char* const DefaultReviewAddress = "https://zorv.invalid/review";

// An empty stored string counts as unset, so the fallback is used.
QString setting(std::string_view key, const char* fallback)
{
    auto value = SettingsStore::shared().string(key);
    return value && !value->empty() ? QString::fromStdString(*value) : QString::fromUtf8(fallback);
}
} // namespace

ShellNotices::ShellNotices(AppController* controller, QObject* parent) : QObject(parent), controller_(controller)
{
    if (!controller_)
        return;
    controller_->displayNotification = [this](const std::string& type, const std::string& message, const std::string& url) {
        // Only the type "mandatory" marks a notice as mandatory; any other type gives an optional
        // one.
        emit notificationRequested(QString::fromStdString(message), type == "mandatory", QString::fromStdString(url));
    };
    controller_->showPrompt = [this](AppController::Prompt prompt) {
        // Prompt kinds other than feedback and rating are ignored.
        if (prompt == AppController::Prompt::Feedback)
            emit feedbackPromptRequested();
        else if (prompt == AppController::Prompt::Rating)
            emit ratingPromptRequested();
    };
}

ShellNotices::~ShellNotices()
{
    // The callbacks are cleared only while this controller is still the application's instance, so
    // they never call into a deleted object.
    if (controller_ && AppController::instance() == controller_) {
        controller_->displayNotification = nullptr;
        controller_->showPrompt = nullptr;
    }
}

ShellNotices* ShellNotices::create(QQmlEngine*, QJSEngine*)
{
    auto* notices = new ShellNotices(AppController::instance());
    QQmlEngine::setObjectOwnership(notices, QQmlEngine::JavaScriptOwnership);
    return notices;
}

QUrl ShellNotices::infoUrl(const QString& url)
{
    QUrl out(url);
    // A relative or unparsable address gives an empty URL; otherwise "lang=en" is appended to
    // whatever query the URL already has.
    if (!out.isValid() || out.scheme().isEmpty())
        return {};
    QUrlQuery query(out);
    query.addQueryItem("lang", "en");
    out.setQuery(query);
    return out;
}

QUrl ShellNotices::feedbackMailUrl()
{
    QUrl mail(QStringLiteral("mailto:") + setting(SupportAddressKey, DefaultSupportAddress));
    QUrlQuery query;
    // The subject carries the application version, so each mail names the build it came from.
    query.addQueryItem("subject", QStringLiteral("Feedback (zorviphonestudent %1)").arg(QCoreApplication::applicationVersion()));
    mail.setQuery(query);
    return mail;
}

QUrl ShellNotices::reviewUrl() { return QUrl(setting(ReviewAddressKey, DefaultReviewAddress)); }

// An invalid or empty URL fails without reaching the desktop services; otherwise the result is
// whether the system could open it.
bool ShellNotices::open(const QUrl& url) { return url.isValid() && !url.isEmpty() && QDesktopServices::openUrl(url); }

} // namespace zorv
