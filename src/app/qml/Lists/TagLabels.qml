import QtQuick
import QtQuick.Controls

// The record's tags as rounded labels, side by side from the left; those that do not fit whole
// are left out.
Item {
    id: root
    property var tags: []
    implicitHeight: tags && tags.length ? 18 : 0
    implicitWidth: row.implicitWidth
    clip: true

    Row {
        id: row
        spacing: 4
        anchors.verticalCenter: parent.verticalCenter
        Repeater {
            model: root.tags
            Rectangle {
                required property string modelData
                height: 18
                radius: height / 2
                width: label.implicitWidth + 14
                color: Theme.tag
                visible: x + width <= root.width
                Label {
                    id: label
                    anchors.centerIn: parent
                    text: parent.modelData
                    color: "white"
                    font.pixelSize: 12
                }
            }
        }
    }
}
