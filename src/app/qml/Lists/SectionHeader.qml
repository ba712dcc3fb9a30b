import QtQuick
import QtQuick.Controls
import Zorv.Components

// A list's section header. The title comes as the context property `section`, not as a
// required property: a header taken back from the view's cache for another section gets its
// new title only that way (Qt 6.4), and would otherwise go on showing the one it was made for.
Rectangle {
    objectName: "sectionHeader"
    readonly property string title: section // qmllint disable unqualified
    width: ListView.view ? ListView.view.width : 0
    height: title.length ? 28 : 0
    visible: title.length > 0
    color: Theme.sectionHeader
    Label {
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.leftMargin: 16
        text: parent.title
        font.bold: true
        color: Theme.primary
    }
}
