import QtQuick
import QtQuick.Controls
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The displayed month's entries grouped by day; the selected day's header carries its summary.
ListView {
    id: list
    objectName: "monthList"
    required property EntryListModel entries
    signal entryChosen(string uri)

    readonly property int sectionHeight: 30
    clip: true
    model: entries
    // Tab reaches the entries; the arrows move through them and Enter opens one.
    activeFocusOnTab: true
    keyNavigationEnabled: true
    currentIndex: -1
    highlightMoveDuration: 0
    highlight: Rectangle {
        visible: list.activeFocus
        color: Theme.noFill
        border.color: Theme.primary
        border.width: 2
        z: 2
    }
    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
    Keys.onReturnPressed: if (currentIndex >= 0) list.entryChosen(list.entries.uriAt(currentIndex))
    Keys.onEnterPressed: if (currentIndex >= 0) list.entryChosen(list.entries.uriAt(currentIndex))
    // A busy month is scrolled through a screenful at a time; making rows anew for each one
    // costs more than a frame.
    reuseItems: true
    // Rows are made only as they come into view. Made ahead, they are made asynchronously, and
    // Qt 6.4 cannot cancel such a row when the list is then replaced (a search, another month).
    cacheBuffer: 0
    section.property: "section"
    section.delegate: Rectangle {
        id: header
        // The day comes as the context property `section`, not as a required property: a header
        // taken back from the view's cache for another day gets its new day only that way (Qt 6.4),
        // and would otherwise go on showing the day it was made for.
        readonly property string day: section
        readonly property bool selected: list.entries.calendar && day === list.entries.calendar.selectedKey
        width: ListView.view.width
        height: list.sectionHeight
        gradient: Gradient {
            GradientStop { position: 0; color: header.selected ? Theme.selectedTop : Theme.headerTop }
            GradientStop { position: 1; color: header.selected ? Theme.selectedBottom : Theme.headerBottom }
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 12
            text: list.entries.dayTitle(header.day)
            font.bold: true
            color: Theme.inverseText
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 12
            text: header.selected ? (list.entries.textRevision, list.entries.daySummary(header.day)) : ""
            color: Theme.inverseText
        }
    }
    delegate: EntryRow {
        greyTitle: true
        onClicked: list.entryChosen(list.entries.uriAt(index))
    }
    // After each regrouping, the selected day (or the next one that has entries) comes to the top.
    function showSelectedDay() {
        if (entries.selectedRow < 0)
            return;
        positionViewAtIndex(entries.selectedRow, ListView.Beginning);
    }
    Connections {
        target: list.entries
        function onSummaryChanged() { Qt.callLater(list.showSelectedDay) } // qmllint disable type
    }
    onHeightChanged: Qt.callLater(showSelectedDay) // qmllint disable type
    Component.onCompleted: Qt.callLater(showSelectedDay) // qmllint disable type
    ScrollIndicator.vertical: ScrollIndicator {}
}
