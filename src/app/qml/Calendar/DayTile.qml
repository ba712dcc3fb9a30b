import QtQuick
import QtQuick.Controls
import Zorv.Components
import Zorv.Models

// One day of the month grid: the day number, the selection, and the dot of a day with entries
// (red when its hours differ from the daily work hours).
Item {
    id: tile
    required property int day
    required property int month // 0..11, as the grid gives it
    required property int year
    required property bool today
    property CalendarModel calendar

    readonly property int mark: calendar ? (calendar.revision, calendar.dayMark(year, month + 1, day)) : 0
    readonly property bool selected: calendar ? calendar.selectedKey === calendar.dayKey(year, month + 1, day) : false
    readonly property bool inMonth: calendar ? month + 1 === calendar.month : true

    implicitWidth: 44
    implicitHeight: 44
    opacity: inMonth ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: day

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(Math.min(parent.width, parent.height) - 4, 46)
        height: width
        radius: width / 2
        color: tile.selected ? Theme.primary : Theme.noFill
        border.color: tile.today && !tile.selected ? Theme.primary : Theme.noFill
        border.width: 2
    }
    Label {
        id: number
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -3
        text: tile.day
        font.pixelSize: 15
        font.bold: tile.today
        color: tile.selected ? Theme.inverseText : Theme.text
    }
    Rectangle {
        objectName: "dot"
        readonly property real size: Math.max(5, Math.min(tile.width, tile.height) * 0.12)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: number.bottom
        anchors.topMargin: 2
        width: size
        height: size
        radius: size / 2
        visible: tile.mark !== CalendarModel.NoMark
        color: tile.mark === CalendarModel.RedDot ? Theme.red : (tile.selected ? Theme.inverseText : Theme.dot)
    }
    TapHandler {
        onTapped: tile.calendar.selectDay(tile.year, tile.month + 1, tile.day)
    }
}
