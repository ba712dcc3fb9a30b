import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// A day: the label, the chosen day in words (or "No date") and a month to pick from.
ColumnLayout {
    id: datePicker
    property string label: "Date"
    // "yyyy-MM-dd" or "" for none
    property string dayKey: ""
    signal picked(string dayKey)
    spacing: 4

    readonly property date chosen: dayKey.length ? new Date(dayKey + "T12:00:00") : new Date()
    property int month: chosen.getMonth()
    property int year: chosen.getFullYear()

    function keyOf(d) {
        function two(n) { return (n < 10 ? "0" : "") + n; }
        return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.margins: 8
        Label { text: datePicker.label; color: Theme.secondaryText }
        Label {
            objectName: "dateText"
            // In the words of the row it was opened from.
            text: datePicker.dayKey.length ? AppShell.dayText(datePicker.dayKey) : "No date"
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignRight
            Layout.fillWidth: true
        }
    }
    RowLayout {
        Layout.fillWidth: true
        ToolButton {
            text: "\u2039"
            Accessible.name: "Previous month"
            onClicked: { if (datePicker.month === 0) { datePicker.month = 11; --datePicker.year } else --datePicker.month }
        }
        Label {
            text: new Date(datePicker.year, datePicker.month, 1).toLocaleDateString(Qt.locale(), "MMMM yyyy")
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        ToolButton {
            text: "\u203a"
            Accessible.name: "Next month"
            onClicked: { if (datePicker.month === 11) { datePicker.month = 0; ++datePicker.year } else ++datePicker.month }
        }
    }
    DayOfWeekRow {
        Layout.fillWidth: true
    }
    MonthGrid {
        id: grid
        objectName: "dateGrid"
        month: datePicker.month
        year: datePicker.year
        Layout.fillWidth: true
        Layout.fillHeight: true
        delegate: Label {
            id: dayLabel
            required property var model
            readonly property bool isChosen: datePicker.dayKey === datePicker.keyOf(new Date(model.year, model.month, model.day))
            text: model.day
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            opacity: model.month === grid.month ? 1 : 0.4
            color: isChosen ? Theme.inverseText : palette.text
            background: Rectangle { color: dayLabel.isChosen ? Theme.primary : Theme.noFill; radius: height / 2 }
        }
        // The grid's dates are midnight in UTC or in the device zone; noon is the same day in both.
        onClicked: (date) => datePicker.picked(datePicker.keyOf(new Date(date.getTime() + 12 * 3600 * 1000)))
    }
}
