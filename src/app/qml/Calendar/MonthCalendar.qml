import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Models

// The month grid with its switching arrows and weekday row.
ColumnLayout {
    id: root
    required property CalendarModel calendar
    spacing: 0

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
        locale: grid.locale
        Layout.fillWidth: true
        delegate: Label {
            required property string shortName
            text: shortName
            font.pixelSize: 12
            color: "#757575"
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
    }
}
