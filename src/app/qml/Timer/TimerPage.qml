import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models
import Zorv.Editors

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// Starts, stops and resets the running clock. The rows can be chosen only for a new entry; the
// course and task pickers can name a new one, which Start creates.
Page {
    id: page
    property TimerModel timer: TimerModel {}
    signal closeRequested()

    title: "Timer"

    // The clock face fades out and in with each second while the clock runs.
    property bool beat: false
    Connections {
        target: page.timer
        function onElapsedTextChanged() { page.beat = page.timer.running ? !page.beat : false }
    }

    header: TopBar {
        title: page.title
        leftText: "Done"
        leftButton.objectName: "timerDone"
        onLeftClicked: page.closeRequested()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                spacing: 16
                // A drawn clock face stands for the clock image.
                Rectangle {
                    objectName: "clockFace"
                    implicitWidth: 56
                    implicitHeight: 56
                    radius: 28
                    color: Theme.surface
                    border.color: Theme.primary
                    border.width: 3
                    opacity: page.timer.running && page.beat ? 0.15 : 1
                    Behavior on opacity { NumberAnimation { duration: 1000 } }
                    Rectangle { x: 26.5; y: 12; width: 3; height: 17; radius: 1.5; color: Theme.primary }
                    Rectangle { x: 27; y: 26.5; width: 15; height: 3; radius: 1.5; color: Theme.primary }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "elapsed"
                        text: page.timer.elapsedText
                        font.pixelSize: 40
                        font.bold: true
                        font.family: "monospace"
                        color: page.timer.running ? Theme.primary : Theme.strongText
                    }
                    Label {
                        objectName: "startText"
                        text: page.timer.startText.length ? "Started " + page.timer.startText : ""
                        visible: text.length > 0
                        color: Theme.secondaryText
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
            }

            component FieldRow: RowLayout {
                property alias label: caption.text
                spacing: 12
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                Label {
                    id: caption
                    color: Theme.secondaryText
                    Layout.preferredWidth: 100
                    Layout.alignment: Qt.AlignTop
                    topPadding: 12
                }
            }

            // A row that opens its picker while the entry is new.
            component PickerRow: FormRow {
                id: pickerRow
                property string value
                property bool placeholder: false
                labelWidth: 100
                chevron: enabled
                Layout.fillWidth: true
                Label {
                    objectName: "rowValue"
                    text: pickerRow.value
                    color: pickerRow.placeholder ? Theme.secondaryText : Theme.text
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }

            PickerRow {
                objectName: "courseRow"
                label: "Course"
                enabled: page.timer.editable
                value: page.timer.courseName.length ? page.timer.courseName : page.timer.editable ? "Select a course" : ""
                placeholder: page.timer.courseName.length === 0
                onClicked: page.openPicker(PickerModel.Course)
            }
            PickerRow {
                objectName: "taskRow"
                label: "Task"
                enabled: page.timer.editable && page.timer.hasCourse
                value: page.timer.taskName.length ? page.timer.taskName : "None"
                placeholder: page.timer.taskName.length === 0
                onClicked: page.openPicker(PickerModel.Task)
            }
            FieldRow {
                label: "Description"
                TextArea {
                    objectName: "timerDescription"
                    readOnly: !page.timer.editable
                    background.visible: !readOnly
                    text: page.timer.description
                    placeholderText: page.timer.editable ? "Description" : ""
                    wrapMode: TextEdit.Wrap
                    Accessible.name: "Description"
                    Layout.fillWidth: true
                    onEditingFinished: if (text !== page.timer.description) page.timer.description = text
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                spacing: 16
                FilledButton {
                    id: startStopButton
                    objectName: "startStop"
                    text: page.timer.startStopTitle
                    enabled: page.timer.startStopEnabled
                    tint: page.timer.running ? Theme.red : Theme.primary
                    minimumWidth: 150
                    Layout.preferredWidth: 150
                    onClicked: {
                        // A description still being typed goes with the entry.
                        page.forceActiveFocus();
                        if (!DemoMode.interceptClock(page.timer.running) && !page.timer.startStop() && page.timer.errorText.length > 0)
                            errorAlert.open();
                    }
                }
                Button {
                    id: resetButton
                    objectName: "reset"
                    text: "Reset"
                    enabled: page.timer.resetEnabled
                    background: Rectangle {
                        implicitWidth: 110
                        implicitHeight: 40
                        radius: Theme.radius
                        color: Theme.noFill
                        border.color: resetButton.enabled ? Theme.primary : Theme.disabledBorder
                        border.width: 1
                    }
                    Layout.preferredWidth: 110
                    onClicked: page.timer.reset()
                }
            }
        }
    }

    // The course and task pickers cover the timer, with a way back that applies the choice.
    PickerModel { id: listPicker }
    readonly property PickerModel picker: listPicker
    property int pickerKind: -1

    // The picker with a new name typed into its "Create new" row (the screenshot walk).
    function openPickerWithNewName(kind, name) {
        if (!openPicker(kind))
            return false;
        listPicker.createNew(name);
        var list = pickerLoader.item as PickerList;
        if (list)
            list.showCreateRow();
        return true;
    }

    function openPicker(kind) {
        if (!page.timer.openPicker(listPicker, kind))
            return false;
        pickerKind = kind;
        pickerPopup.open();
        return true;
    }

    Popup {
        id: pickerPopup
        objectName: "timerPickerPopup"
        parent: page
        x: 0
        y: 0
        width: page.width
        height: page.height
        modal: true
        dim: false
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        background: Rectangle { color: page.palette.window }
        onClosed: {
            var list = pickerLoader.item as PickerList;
            if (list)
                list.finishTyping();
            listPicker.apply();
            page.timer.takePickerChoice();
            page.pickerKind = -1;
        }
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: 0
            TopBar {
                Layout.fillWidth: true
                title: listPicker.title
                leftText: "Back"
                leftButton.objectName: "timerPickerBack"
                onLeftClicked: pickerPopup.close()
            }
            Loader {
                id: pickerLoader
                Layout.fillWidth: true
                Layout.fillHeight: true
                active: page.pickerKind >= 0
                sourceComponent: PickerList {
                    picker: listPicker
                    onChosen: pickerPopup.close()
                }
            }
        }
    }

    Alert {
        id: errorAlert
        objectName: "timerErrorAlert"
        title: "Error"
        message: page.timer.errorText
        messageLabel.objectName: "timerErrors"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    }
}
