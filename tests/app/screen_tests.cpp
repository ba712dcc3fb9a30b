// The screens driven as a person would, on a scratch store seeded through the entity services,
// offscreen. Any warning from QML code fails the run.
#include "calendar/calendar_model.h"
#include "qml_plugins.h"
#include "scratch_data.h"
#include "services/mediator_factory.h"
#include "shell/app_controller.h"
#include "shell/display_settings.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtQuickTest/quicktest.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

std::atomic<int> qmlWarnings{0};
QtMessageHandler previousHandler = nullptr;

void countQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && (message.contains("qrc:/") || message.contains("file:/")))
        ++qmlWarnings;
    if (previousHandler)
        previousHandler(type, context, message);
}

// What a screen test may set that no screen offers.
class ScreenTestSupport : public QObject {
    Q_OBJECT
public:
    // The store counts as holding the demo data (nothing is loaded).
    Q_INVOKABLE void setDemoData(bool on)
    {
        if (on)
            zorv::SettingsStore::shared().set(zorv::settings_keys::DemoData, true);
        else
            zorv::SettingsStore::shared().remove(zorv::settings_keys::DemoData);
    }
    // A file URL of a picture of that size (a text file when the size is 0) in a scratch folder.
    Q_INVOKABLE QString sampleFile(const QString& name, int width, int height)
    {
        const QString path = samples_.filePath(name);
        if (width > 0) {
            QImage picture(width, height, QImage::Format_RGB32);
            picture.fill(QColor("#c8b560"));
            picture.save(path);
        } else {
            QFile text(path);
            if (text.open(QIODevice::WriteOnly))
                text.write("not a picture\n");
        }
        return QUrl::fromLocalFile(path).toString();
    }
    // The service approved the entry (level 0 takes it back).
    Q_INVOKABLE void approveEntry(const QString& uri, int level = 1)
    {
        auto& context = zorv::MediatorFactory::instance().context();
        if (zorv::RecordPtr entry = context.existingObjectWithURI(uri.toStdString())) {
            entry->setValue("approvedLevel", std::int64_t(level));
            context.save();
        }
    }

private:
    QTemporaryDir samples_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        // Before the first engine: each test file gets an engine of its own, and the style can
        // only be chosen once Controls are loaded nowhere.
        QQuickStyle::setStyle("Material");
        zorv::CalendarModel::setTodayForTesting(QDate(2024, 3, 13));
        controller_ = std::make_unique<zorv::AppController>(folder_.path());
        controller_->setFirstActionEnabled(false);
        if (!folder_.isValid() || !controller_->start()) {
            std::fprintf(stderr, "cannot open a scratch store: %s\n", qPrintable(controller_->lastError()));
            std::exit(1);
        }
        zorv::installUserDisplaySettings();
        zorv::seedScratchStore(QDate(2024, 3, 13));
    }
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath("qrc:/qt/qml");
        engine->rootContext()->setContextProperty("screenTestSupport", &support_);
    }

private:
    ScreenTestSupport support_;
    QTemporaryDir folder_;
    std::unique_ptr<zorv::AppController> controller_;
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("ZORV_HOME");
    previousHandler = qInstallMessageHandler(countQmlWarnings);
    Setup setup;
    int failed = quick_test_main_with_setup(argc, argv, "zorv_screens", ZORV_QML_TEST_DIR, &setup);
    if (qmlWarnings > 0) {
        std::fprintf(stderr, "%d warning(s) from QML code\n", qmlWarnings.load());
        return failed ? failed : 1;
    }
    return failed;
}

#include "screen_tests.moc"
