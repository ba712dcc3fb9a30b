import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// The selected day's entries with their summary below.
ListView {
    id: list
    required property EntryListModel entries
    signal entryChosen(string uri)

    clip: true
    model: entries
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
        color: list.entries.empty ? "#424242" : Theme.secondaryText
    }
    ScrollIndicator.vertical: ScrollIndicator {}
}
