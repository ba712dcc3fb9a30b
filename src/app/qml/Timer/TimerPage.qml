import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// Starts, stops and resets the running clock. The rows can be chosen only for a new entry.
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

    header: ToolBar {
        Material.foreground: "white"
        background: Rectangle { implicitHeight: 48; color: Theme.primary }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "timerDone"
                text: "Done"
                onClicked: page.closeRequested()
            }
            Label {
                text: page.title
                font.pixelSize: 18
                font.bold: true
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            // Balances the Done button, so that the title sits in the middle.
            Item { implicitWidth: 64 }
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
                    color: "white"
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
                        color: page.timer.running ? Theme.primary : "#424242"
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

            Label {
                objectName: "timerError"
                text: page.timer.errorText
                visible: text.length > 0
                color: Theme.red
                wrapMode: Text.WordWrap
                padding: 12
                Layout.fillWidth: true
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

            FieldRow {
                label: "Course"
                ComboBox {
                    id: coursePicker
                    objectName: "coursePicker"
                    enabled: page.timer.editable
                    model: page.timer.editable ? page.timer.courseChoices() : []
                    textRole: "name"
                    valueRole: "uri"
                    displayText: page.timer.courseName.length ? page.timer.courseName : "Select a course"
                    Accessible.name: "Course"
                    Layout.fillWidth: true
                    onActivated: (index) => page.timer.chooseCourse(valueAt(index))
                }
            }
            FieldRow {
                label: "Task"
                ComboBox {
                    objectName: "taskPicker"
                    enabled: page.timer.editable && page.timer.courseUri.length > 0
                    model: enabled ? page.timer.taskChoices() : []
                    textRole: "name"
                    valueRole: "uri"
                    displayText: page.timer.taskName.length ? page.timer.taskName : "None"
                    Accessible.name: "Task"
                    Layout.fillWidth: true
                    onActivated: (index) => page.timer.chooseTask(valueAt(index))
                }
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
                Button {
                    id: startStopButton
                    objectName: "startStop"
                    text: page.timer.startStopTitle
                    enabled: page.timer.startStopEnabled
                    Material.foreground: "white"
                    // Drawn flat, so that it shows also where the style's elevation shader cannot run.
                    background: Rectangle {
                        implicitWidth: 150
                        implicitHeight: 40
                        radius: 4
                        color: !startStopButton.enabled ? "#b0bec5"
                             : page.timer.running ? (startStopButton.down ? Qt.darker(Theme.red, 1.2) : Theme.red)
                             : (startStopButton.down ? Qt.darker(Theme.primary, 1.2) : Theme.primary)
                    }
                    Layout.preferredWidth: 150
                    onClicked: {
                        // A description still being typed goes with the entry.
                        page.forceActiveFocus();
                        if (!DemoMode.interceptChange())
                            page.timer.startStop();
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
                        radius: 4
                        color: "transparent"
                        border.color: resetButton.enabled ? Theme.primary : "#cfd8dc"
                        border.width: 1
                    }
                    Layout.preferredWidth: 110
                    onClicked: page.timer.reset()
                }
            }
        }
    }
}
