import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The phone's "+": an action sheet titled "Add" from the bottom edge; `chosen` names the entity to
// add.
Drawer {
    id: sheet
    objectName: "addSheet"
    edge: Qt.BottomEdge
    height: column.implicitHeight + 24
    modal: true
    interactive: opened
    background: Rectangle { color: Theme.surface }

    signal chosen(string entity)
    signal timerRequested()

    function create(entity) {
        sheet.close();
        sheet.chosen(entity);
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 0
        Label {
            text: "Add"
            font.pixelSize: 13
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.bottomMargin: 6
        }
        Repeater {
            model: [{ "text": "Time", "entity": "TimeEntry" }, { "text": "Expense", "entity": "Expense" },
                    { "text": "Event", "entity": "LogEvent" }]
            delegate: ItemDelegate {
                required property var modelData
                text: modelData.text
                font.pixelSize: 17
                Layout.fillWidth: true
                onClicked: sheet.create(modelData.entity)
            }
        }
        ItemDelegate {
            objectName: "addStartTimer"
            text: "Start Timer"
            font.pixelSize: 17
            Layout.fillWidth: true
            onClicked: {
                sheet.close();
                sheet.timerRequested();
            }
        }
        ItemDelegate {
            objectName: "addCancel"
            text: "Cancel"
            font.pixelSize: 17
            font.bold: true
            Layout.fillWidth: true
            onClicked: sheet.close()
        }
    }
}
