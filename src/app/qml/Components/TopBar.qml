import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The tinted bar over a screen: a text button on the left (Back shows as an arrow), buttons given
// in `leading`, the title, buttons given as children, "+", and a text button on the right. With a
// button on the left only, the title still sits in the middle.
ToolBar {
    id: bar
    property string title
    property int titleSize: Theme.barTitleSize
    property int titleAlignment: Text.AlignHCenter
    property string leftText: ""
    property string rightText: ""
    property bool canAdd: false
    property alias leftButton: left
    property alias rightButton: right
    property alias addButton: add
    property alias titleLabel: label
    property alias leading: leadingRow.data
    default property alias trailing: trailingRow.data
    signal leftClicked()
    signal rightClicked()
    signal addClicked()

    spacing: 0
    Material.foreground: Theme.inverseText
    background: Rectangle { implicitHeight: Theme.barHeight; color: Theme.primary }
    RowLayout {
        id: row
        anchors.fill: parent
        spacing: bar.spacing
        ToolButton {
            id: left
            objectName: "navLeft"
            visible: bar.leftText.length > 0
            text: bar.leftText === "Back" ? "" : bar.leftText
            icon.name: bar.leftText === "Back" ? "go-previous" : ""
            Accessible.name: bar.leftText
            onClicked: bar.leftClicked()
        }
        RowLayout {
            id: leadingRow
            visible: children.length > 0
            spacing: bar.spacing
        }
        Label {
            id: label
            text: bar.title
            font.pixelSize: bar.titleSize
            font.bold: true
            color: Theme.inverseText
            elide: Text.ElideRight
            horizontalAlignment: bar.titleAlignment
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.leftMargin: bar.titleAlignment === Text.AlignHCenter ? 0 : 12
        }
        RowLayout {
            id: trailingRow
            visible: children.length > 0
            spacing: bar.spacing
        }
        ToolbarButton {
            id: add
            objectName: "navAdd"
            icon.name: "list-add"
            visible: bar.canAdd
            Accessible.name: "Add"
            onClicked: bar.addClicked()
        }
        ToolButton {
            id: right
            objectName: "navRight"
            visible: bar.rightText.length > 0
            text: bar.rightText
            onClicked: bar.rightClicked()
        }
        // Balances a lone button on the left.
        Item {
            visible: left.visible && !leadingRow.visible && !trailingRow.visible && !add.visible && !right.visible
            implicitWidth: left.implicitWidth
        }
    }
}
