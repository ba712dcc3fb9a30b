import QtQuick
import QtQuick.Controls
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The selected day's entries with their summary below.
ListView {
    id: list
    required property EntryListModel entries
    signal entryChosen(string uri)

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
    delegate: EntryRow {
        onClicked: list.entryChosen(list.entries.uriAt(index))
    }
    footer: Label {
        objectName: "summary"
        width: ListView.view.width
        padding: 16
        text: list.entries.summaryText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        font.bold: list.entries.empty
        font.pixelSize: list.entries.empty ? 15 : 13
        color: list.entries.empty ? Theme.strongText : Theme.secondaryText
    }
    ScrollIndicator.vertical: ScrollIndicator {}
}
