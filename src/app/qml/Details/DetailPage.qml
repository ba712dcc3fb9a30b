import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// A course, task or tag in view mode: its rows by section, then the totals. Rows that lead
// somewhere ask the stack for the list or the screen behind them.
Page {
    id: page
    property alias uri: detail.uri
    property string leftText: ""
    // Add mode: "course" or "task" (a task of addCourseUri when given).
    property string addKind: ""
    property string addCourseUri: ""
    readonly property DetailModel model: detail
    readonly property bool viewing: detail.mode === "view"
    readonly property bool wide: ApplicationWindow.window ? ApplicationWindow.window.width >= 600 : false
    signal leftClicked()
    signal closeRequested()
    signal drillRequested(string kind, string query, string ownerUri, bool allowAdd, string courseUri, string taskUri)
    signal detailRequested(string uri)

    title: detail.title
    DetailModel { id: detail; keepOpenAfterCreation: page.wide }
    Connections {
        target: detail
        function onFinished() { page.closeRequested() }
        function onErrorTextChanged() { if (detail.errorText.length > 0) errorDialog.open() }
    }
    Component.onCompleted: if (addKind.length > 0) detail.startAdd(addKind, addCourseUri)

    header: NavigationBar {
        title: page.title
        leftText: page.viewing ? page.leftText : "Cancel"
        rightText: page.viewing ? (detail.editable ? "Edit" : "") : "Save"
        onLeftClicked: page.viewing ? page.leftClicked() : detail.cancel()
        onRightClicked: {
            // A field still being typed in gives its value first.
            page.forceActiveFocus();
            if (page.viewing)
                page.startEditing();
            else
                detail.save();
        }
    }

    function startEditing() {
        if (DemoMode.interceptChange())
            return;
        detail.beginEdit();
    }

    function choose(row) {
        if (row.drillKind.length > 0)
            page.drillRequested(row.drillKind, row.drillQuery, detail.uri, row.allowAdd, detail.courseUri, detail.taskUri);
        else if (row.openUri.length > 0)
            page.detailRequested(row.openUri);
    }

    function chooseTotal(code) {
        var kind = code === DetailModel.ActualTime ? "timeEntries" : code === DetailModel.Expenses ? "expenses" : "";
        if (kind === "")
            return;
        var query = { "course": "entityDeleted = 0 and relatedProject=%@", "task": "entityDeleted = 0 and relatedTask==%@",
                      "tag": "entityDeleted = 0 and ANY relatedTags = %@" }[detail.kind];
        page.drillRequested(kind, query, detail.uri, detail.kind !== "tag", detail.courseUri, detail.taskUri);
    }

    component SectionGap: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 20
        color: "#eef1f4"
    }

    component DetailRow: ItemDelegate {
        id: item
        required property var modelData
        property bool leads: modelData.drillKind.length > 0 || modelData.openUri.length > 0
        readonly property bool editing: !page.viewing && modelData.editor !== "none"
        objectName: "detailRow" + modelData.code
        Layout.fillWidth: true
        hoverEnabled: leads
        enabled: true
        Accessible.name: modelData.label + " " + modelData.value
        contentItem: RowLayout {
            spacing: 12
            Label {
                text: item.modelData.label
                color: Theme.secondaryText
                Layout.preferredWidth: 130
            }
            Label {
                visible: item.modelData.tags.length === 0 && !item.editing
                text: item.modelData.value
                wrapMode: Text.WordWrap
                // Counts, totals and the rows that lead on line up at the right; fields read from the left.
                horizontalAlignment: item.leads || item.modelData.code >= 1000 || detail.kind === "tag" ? Text.AlignRight : Text.AlignLeft
                Layout.fillWidth: true
            }
            TagLabels {
                visible: item.modelData.tags.length > 0
                tags: item.modelData.tags
                Layout.fillWidth: true
            }
            TextField {
                objectName: "field" + item.modelData.code
                visible: item.editing && ["text", "date", "time"].indexOf(item.modelData.editor) >= 0
                text: item.modelData.editText
                placeholderText: item.modelData.placeholder
                inputMethodHints: item.modelData.editor === "text" ? Qt.ImhNone : Qt.ImhFormattedNumbersOnly
                Accessible.name: item.modelData.label
                Layout.fillWidth: true
                onEditingFinished: if (visible && text !== item.modelData.editText) detail.setText(item.modelData.code, text)
            }
            TextArea {
                objectName: "notesField"
                visible: item.editing && item.modelData.editor === "multiline"
                text: item.modelData.editText
                placeholderText: item.modelData.placeholder
                wrapMode: TextEdit.Wrap
                Accessible.name: item.modelData.label
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                onEditingFinished: if (visible && text !== item.modelData.editText) detail.setText(item.modelData.code, text)
            }
            Slider {
                id: percent
                visible: item.editing && item.modelData.editor === "percentage"
                from: 0
                to: 100
                stepSize: 1
                value: Number(item.modelData.editText)
                Accessible.name: item.modelData.label
                Layout.fillWidth: true
                onPressedChanged: if (!pressed) detail.setPercentage(Math.round(value))
                Keys.onReleased: detail.setPercentage(Math.round(value))
            }
            Label {
                visible: percent.visible
                text: Math.round(percent.value) + "%"
            }
            ComboBox {
                visible: item.editing && item.modelData.editor === "course"
                model: visible ? detail.courseChoices() : []
                textRole: "name"
                valueRole: "uri"
                displayText: item.modelData.value.length ? item.modelData.value : "None"
                Accessible.name: item.modelData.label
                Layout.fillWidth: true
                onActivated: (index) => detail.chooseCourse(valueAt(index))
            }
            Label {
                text: "›"
                font.pixelSize: 20
                color: Theme.secondaryText
                opacity: item.leads ? 1 : 0
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Repeater {
                model: detail.rows
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    spacing: 0
                    Layout.fillWidth: true
                    SectionGap { visible: entry.index === 0 || detail.rows[entry.index - 1].section !== entry.modelData.section }
                    DetailRow {
                        modelData: entry.modelData
                        onClicked: page.choose(entry.modelData)
                    }
                }
            }
            SectionGap { visible: detail.totals.length > 0 }
            Repeater {
                model: detail.totals
                delegate: DetailRow {
                    readonly property bool drills: modelData.code === DetailModel.ActualTime || modelData.code === DetailModel.Expenses
                    leads: drills
                    onClicked: page.chooseTotal(modelData.code)
                }
            }
            SectionGap { visible: detail.canReport }
            Button {
                objectName: "reportTime"
                visible: detail.canReport
                text: "Report Time"
                flat: true
                Layout.fillWidth: true
                onClicked: page.reportEntry("TimeEntry")
            }
            Button {
                objectName: "reportExpense"
                visible: detail.canReport
                text: "Report Expense"
                flat: true
                Layout.fillWidth: true
                onClicked: page.reportEntry("Expense")
            }
            SectionGap { visible: detail.mode === "edit" }
            RedButton {
                objectName: "archiveButton"
                visible: detail.mode === "edit" && detail.kind === "course"
                text: detail.archived ? "Unarchive" : "Archive"
                onClicked: detail.setArchived(!detail.archived)
            }
            RedButton {
                objectName: "deleteButton"
                visible: detail.mode === "edit" && !detail.archived
                text: "Delete"
                onClicked: if (detail.deleteRefusal() === "") confirmDelete.open()
            }
            Item { implicitHeight: 24 }
        }
    }

    component RedButton: Button {
        Material.foreground: "white"
        // Drawn flat, so that it shows also where the style's elevation shader cannot run.
        background: Rectangle {
            implicitWidth: 200
            implicitHeight: 40
            radius: 4
            color: parent.down ? Qt.darker(Theme.red, 1.2) : Theme.red
        }
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 10
    }

    Dialog {
        id: confirmDelete
        objectName: "confirmDelete"
        anchors.centerIn: parent
        modal: true
        title: detail.kind === "course" ? "Delete this course?" : detail.kind === "task" ? "Delete this task?" : "Delete this tag?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        onAccepted: detail.deleteRecord()
    }

    Dialog {
        id: errorDialog
        objectName: "errorDialog"
        anchors.centerIn: parent
        width: Math.min(page.width - 40, 360)
        modal: true
        title: "Error"
        standardButtons: Dialog.Ok
        Label {
            text: detail.errorText
            wrapMode: Text.WordWrap
            width: parent.width
        }
    }

    function reportEntry(entity) {
        if (DemoMode.interceptChange())
            return;
        ApplicationWindow.window.addEntryFor(entity, detail.courseUri, detail.taskUri);
    }

    // Totals follow what was changed on the screens above this one.
    StackView.onActivating: detail.reload()
}
