import QtQuick
import QtQuick.Controls

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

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
        // By count, so that a reused list row whose new tags are as many keeps its labels
        // instead of making them anew.
        Repeater {
            model: root.tags ? root.tags.length : 0
            Rectangle {
                required property int index
                readonly property string tagName: root.tags[index] ?? ""
                height: 18
                radius: height / 2
                width: label.implicitWidth + 14
                color: Theme.tag
                visible: x + width <= root.width
                Label {
                    id: label
                    anchors.centerIn: parent
                    text: parent.tagName
                    color: Theme.inverseText
                    font.pixelSize: 12
                }
            }
        }
    }
}
