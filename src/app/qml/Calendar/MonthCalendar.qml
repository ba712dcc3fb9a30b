import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The month grid with its switching arrows and weekday row.
ColumnLayout {
    id: root
    required property CalendarModel calendar
    spacing: 0
    // The keyboard moves the selected day: arrows by a day or a week, Page Up and Down by a month,
    // Home to today.
    activeFocusOnTab: true
    objectName: "monthCalendar"
    Accessible.role: Accessible.Table
    Accessible.name: root.calendar.monthTitle
    function moveDays(days) {
        var parts = root.calendar.selectedKey.split("-");
        var d = new Date(Date.UTC(+parts[0], +parts[1] - 1, +parts[2] + days));
        root.calendar.selectDay(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate());
    }
    function moveMonths(months) {
        var parts = root.calendar.selectedKey.split("-");
        var first = new Date(Date.UTC(+parts[0], +parts[1] - 1 + months, 1));
        var last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0)).getUTCDate();
        root.calendar.selectDay(first.getUTCFullYear(), first.getUTCMonth() + 1, Math.min(+parts[2], last));
    }
    Keys.onPressed: (event) => {
        var steps = { [Qt.Key_Left]: -1, [Qt.Key_Right]: 1, [Qt.Key_Up]: -7, [Qt.Key_Down]: 7 };
        if (steps[event.key] !== undefined && event.modifiers === Qt.NoModifier)
            moveDays(steps[event.key]);
        else if (event.key === Qt.Key_PageUp)
            moveMonths(-1);
        else if (event.key === Qt.Key_PageDown)
            moveMonths(1);
        else if (event.key === Qt.Key_Home) {
            var today = root.calendar.todayKey.split("-");
            root.calendar.selectDay(+today[0], +today[1], +today[2]);
        } else
            return;
        event.accepted = true;
    }

    RowLayout {
        Layout.fillWidth: true
        ToolButton {
            objectName: "previousMonth"
            icon.name: "go-previous"
            Accessible.name: "Previous month"
            onClicked: root.calendar.previousMonth()
        }
        Label {
            objectName: "monthTitle"
            text: root.calendar.monthTitle
            font.pixelSize: 17
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        ToolButton {
            objectName: "nextMonth"
            icon.name: "go-next"
            Accessible.name: "Next month"
            onClicked: root.calendar.nextMonth()
        }
    }
    DayOfWeekRow {
        Layout.fillWidth: true
        delegate: Label {
            required property string shortName
            text: shortName
            font.pixelSize: 12
            color: Theme.weekday
            horizontalAlignment: Text.AlignHCenter
        }
    }
    MonthGrid {
        id: grid
        objectName: "grid"
        month: root.calendar.month - 1
        year: root.calendar.year
        Layout.fillWidth: true
        Layout.fillHeight: true
        delegate: DayTile {
            calendar: root.calendar
        }
        // Where the keyboard is.
        Rectangle {
            anchors.fill: parent
            visible: root.activeFocus
            color: Theme.noFill
            border.color: Theme.primary
            border.width: 2
            radius: Theme.radius
        }
    }
}
