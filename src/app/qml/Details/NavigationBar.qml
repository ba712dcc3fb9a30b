import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Lists

// The bar of a screen in a detail stack: Back (or Done at the root of a sheet), the title, and an
// optional "+".
ToolBar {
    id: bar
    property string title
    property string leftText: ""
    property bool canAdd: false
    property string rightText: ""
    signal leftClicked()
    signal rightClicked()
    signal addClicked()

    Material.foreground: "white"
    background: Rectangle { implicitHeight: 48; color: Theme.primary }
    RowLayout {
        anchors.fill: parent
        spacing: 0
        ToolButton {
            objectName: "navLeft"
            visible: bar.leftText.length > 0
            text: bar.leftText === "Back" ? "" : bar.leftText
            icon.name: bar.leftText === "Back" ? "go-previous" : ""
            Accessible.name: bar.leftText
            onClicked: bar.leftClicked()
        }
        Label {
            text: bar.title
            font.pixelSize: 18
            font.bold: true
            color: "white"
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.leftMargin: bar.leftText.length > 0 ? 0 : 12
        }
        ToolbarButton {
            objectName: "navAdd"
            icon.name: "list-add"
            visible: bar.canAdd
            Accessible.name: "Add"
            onClicked: bar.addClicked()
        }
        ToolButton {
            objectName: "navRight"
            visible: bar.rightText.length > 0
            text: bar.rightText
            onClicked: bar.rightClicked()
        }
        // Keeps the title centred when there is no button on the right.
        Item {
            visible: !bar.canAdd && bar.rightText.length === 0
            implicitWidth: bar.leftText.length > 0 ? 48 : 0
        }
    }
}
