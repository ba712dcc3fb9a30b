import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Lists

// A tab whose screen is not built yet.
Page {
    id: page
    property string iconName
    header: ToolBar {
        Material.foreground: "white"
        background: Rectangle { implicitHeight: 48; color: Theme.primary }
        Label {
            anchors.centerIn: parent
            text: page.title
            font.pixelSize: 20
            font.bold: true
            color: "white"
        }
    }
    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: page.title + " is not available in this version yet."
        color: Theme.secondaryText
    }
}
