import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Zorv.Components

// An entry of the day or month list: icon, course and task, description, tags, value.
// Placed by hand rather than with layouts: a busy month scrolls through thousands of these.
ItemDelegate {
    id: row
    required property string title
    required property string detail
    required property string value
    required property string subValue
    required property string iconName
    required property var tags
    required property bool running
    required property int index
    property bool greyTitle: false

    // Found by the tests that drive the window: "entryRow-0" is the list's first row.
    objectName: "entryRow-" + index
    // The list takes the keyboard and walks its rows: a row is never a stop of its own.
    focusPolicy: Qt.NoFocus
    width: ListView.view ? ListView.view.width : implicitWidth
    Accessible.name: title + " " + value
    Accessible.description: running ? "running" : ""

    contentItem: Item { // qmllint disable deferred-property-id
        implicitWidth: icon.width + 10 + Math.max(titleLabel.implicitWidth, detailLabel.implicitWidth) + 10
                       + tagLabels.implicitWidth + 10 + values.width
        implicitHeight: Math.max(icon.height, texts.height, tagLabels.implicitHeight, values.height)

        IconImage {
            id: icon
            name: row.iconName
            sourceSize.width: 22
            sourceSize.height: 22
            color: Theme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: texts
            x: icon.width + 10
            // A fixed share, so that the tags of every row start in one column.
            width: Math.max(0, Math.min(row.availableWidth * 0.55, values.x - 10 - x))
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Label {
                id: titleLabel
                objectName: "rowTitle"
                width: parent.width
                text: row.title
                font.pixelSize: 15
                color: row.greyTitle ? Theme.mutedTitle : Theme.text
                elide: Text.ElideRight
            }
            Label {
                id: detailLabel
                width: parent.width
                text: row.detail
                visible: text.length > 0
                font.pixelSize: 13
                color: Theme.secondaryText
                elide: Text.ElideRight
            }
        }
        TagLabels {
            id: tagLabels
            objectName: "rowTags"
            tags: row.tags
            x: texts.x + texts.width + 10
            width: Math.max(0, values.x - 10 - x)
            height: implicitHeight
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: values
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Label {
                objectName: "rowValue"
                anchors.right: parent.right
                text: row.value
                font.pixelSize: 15
                font.bold: true
            }
            Label {
                objectName: "rowTimes"
                anchors.right: parent.right
                text: row.subValue
                visible: text.length > 0
                font.pixelSize: 12
                color: Theme.secondaryText
            }
        }
    }
}
