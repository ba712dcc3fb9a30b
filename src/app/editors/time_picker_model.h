#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace zorv {

class EntryEditorModel;

// The hours and start/end picker of a time entry. It keeps the hours h and the start s in decimal
// hours (s = -1: no start); the end is derived, so picking it changes the hours. Values reach the
// entry either on every change (immediate, wide window) or by deliver() when the page closes.
class TimePickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double hours READ hours NOTIFY changed)
    Q_PROPERTY(double start READ start NOTIFY changed)
    Q_PROPERTY(double end READ end NOTIFY changed)
    Q_PROPERTY(bool hasStart READ hasStart NOTIFY changed)
    Q_PROPERTY(QString hoursText READ hoursText NOTIFY changed)
    Q_PROPERTY(QString startText READ startText NOTIFY changed)
    Q_PROPERTY(QString endText READ endText NOTIFY changed)
public:
    enum Item { HoursItem = 0, StartItem = 1, EndItem = 2 };
    Q_ENUM(Item)

    explicit TimePickerModel(QObject* parent = nullptr);

    // Starts from stored values: hours, and the start in seconds since midnight.
    void load(std::optional<double> hours, std::optional<int> startSeconds);
    // Starts from the editor's entry; immediate mode writes back on every change.
    Q_INVOKABLE void open(EntryEditorModel* editor, bool immediate);

    double hours() const { return h_; }
    // The value a wheel starts at: 8:00 for a start or end not yet set.
    double start() const { return s_ < 0 ? 8.0 : s_; }
    double end() const;
    bool hasStart() const { return s_ >= 0; }
    QString hoursText() const;
    QString startText() const;
    QString endText() const;

    Q_INVOKABLE void pickHours(double hours);
    Q_INVOKABLE void pickStart(double start);
    Q_INVOKABLE void pickEnd(double end);
    Q_INVOKABLE void clear(int item);
    Q_INVOKABLE void deliver();

    // What the entry receives: "hours" as a decimal, "startTime" in seconds or none.
    double deliveredHours() const { return h_; }
    std::optional<int> deliveredStartSeconds() const;

signals:
    void changed();

private:
    void update();

    double h_ = 0;
    double s_ = -1;
    EntryEditorModel* editor_ = nullptr;
    bool immediate_ = false;
};

} // namespace zorv
