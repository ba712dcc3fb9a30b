import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components

// A list row: name, detail below it, and the tags in the free space to the right.
ItemDelegate {
    id: row
    required property string title
    required property string detail
    required property var tags
    required property int index

    objectName: "listRow-" + index
    // The list takes the keyboard and walks its rows: a row is never a stop of its own.
    focusPolicy: Qt.NoFocus
    width: ListView.view ? ListView.view.width : implicitWidth
    Accessible.name: title

    contentItem: RowLayout {
        spacing: 12
        ColumnLayout {
            spacing: 2
            // A fixed share, so that the tags of every row start in one column.
            Layout.preferredWidth: row.availableWidth * 0.65
            Layout.maximumWidth: row.availableWidth * 0.65
            Label {
                text: row.title
                font.pixelSize: 16
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: row.detail
                visible: text.length > 0
                color: Theme.secondaryText
                font.pixelSize: 13
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        TagLabels {
            tags: row.tags
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
