import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// Shows, adds, edits and deletes one entry. Typed values go to the editing copy when a field is
// left; Save asks the validator and hands the copy to the entry's service.
Page {
    id: page
    required property EntryEditorModel editor
    signal closeRequested()

    title: editor.title
    Connections {
        target: page.editor
        function onFinished() { page.closeRequested() }
    }

    header: ToolBar {
        Material.foreground: "white"
        background: Rectangle { implicitHeight: 48; color: Theme.primary }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "editorLeft"
                text: page.editor.mode === "view" ? "Done" : "Cancel"
                onClicked: page.editor.mode === "view" ? page.closeRequested() : page.editor.cancel()
            }
            Label {
                text: page.title
                font.pixelSize: 18
                font.bold: true
                color: "white"
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "editorRight"
                text: page.editor.mode === "view" ? "Edit" : "Save"
                onClicked: {
                    // A field still being typed in gives its value first.
                    page.forceActiveFocus();
                    if (page.editor.mode === "view") {
                        if (!DemoMode.interceptChange())
                            page.editor.beginEdit();
                    }
                    else
                        page.editor.save();
                }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Label {
                objectName: "editorErrors"
                text: page.editor.errorText
                visible: text.length > 0
                color: Theme.red
                wrapMode: Text.WordWrap
                padding: 12
                Layout.fillWidth: true
            }
            Repeater {
                model: page.editor.rows
                delegate: ItemDelegate {
                    id: rowItem
                    required property var modelData
                    readonly property bool editing: page.editor.mode !== "view" && modelData.editor !== "none"
                    objectName: "row" + modelData.code
                    Layout.fillWidth: true
                    hoverEnabled: false
                    contentItem: RowLayout {
                        spacing: 12
                        Label {
                            text: rowItem.modelData.label
                            color: Theme.secondaryText
                            Layout.preferredWidth: 130
                        }
                        Label {
                            visible: !rowItem.editing
                            text: rowItem.modelData.value
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                        TextField {
                            objectName: rowItem.modelData.code === EntryEditorModel.Description ? "descriptionField" : "field"
                            visible: rowItem.editing && rowItem.modelData.editor !== "course" && rowItem.modelData.editor !== "task"
                            text: rowItem.modelData.editText
                            placeholderText: rowItem.modelData.placeholder || rowItem.modelData.label
                            inputMethodHints: rowItem.modelData.editor === "text" ? Qt.ImhNone : Qt.ImhFormattedNumbersOnly
                            Accessible.name: rowItem.modelData.label
                            Layout.fillWidth: true
                            onEditingFinished: if (visible && text !== rowItem.modelData.editText) page.editor.setText(rowItem.modelData.code, text)
                        }
                        ComboBox {
                            id: picker
                            objectName: "picker"
                            visible: rowItem.editing && (rowItem.modelData.editor === "course" || rowItem.modelData.editor === "task")
                            model: visible ? page.editor.choices(rowItem.modelData.code) : []
                            textRole: "name"
                            valueRole: "uri"
                            displayText: rowItem.modelData.value.length ? rowItem.modelData.value : "None"
                            Accessible.name: rowItem.modelData.label
                            Layout.fillWidth: true
                            onActivated: (index) => page.editor.choose(rowItem.modelData.code, valueAt(index))
                        }
                    }
                }
            }
            Button {
                objectName: "deleteButton"
                visible: page.editor.mode === "edit"
                text: "Delete"
                Material.foreground: "white"
                // Drawn flat, so that it shows also where the style's elevation shader cannot run.
                background: Rectangle {
                    implicitWidth: 160
                    implicitHeight: 40
                    radius: 4
                    color: parent.down ? Qt.darker(Theme.red, 1.2) : Theme.red
                }
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                onClicked: if (page.editor.deleteRefusal() === "") confirmDelete.open()
            }
        }
    }

    Dialog {
        id: confirmDelete
        objectName: "confirmDelete"
        anchors.centerIn: parent
        modal: true
        title: "Delete this entry?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        onAccepted: page.editor.deleteEntry()
    }

    Shortcut {
        sequence: StandardKey.Cancel
        enabled: page.visible
        onActivated: page.editor.mode === "view" ? page.closeRequested() : page.editor.cancel()
    }
}
