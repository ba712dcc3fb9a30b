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
    readonly property var appWindow: ApplicationWindow.window
    readonly property bool wide: ApplicationWindow.window ? ApplicationWindow.window.width >= Theme.wideWidth : false
    signal leftClicked()
    signal closeRequested()
    signal drillRequested(string kind, string ownerUri, bool allowAdd, string courseUri, string taskUri)
    signal detailRequested(string uri)
    // A wide window shows the timer in its own sheet: this screen closes first.
    signal timerRequested()

    title: detail.title
    // A data-entry screen belongs to this screen: it goes when the screen is left (another tab).
    onVisibleChanged: if (!visible) pickerPopup.close()
    DetailModel { id: detail; keepOpenAfterCreation: page.wide }
    Connections {
        target: detail
        function onFinished() { page.closeRequested() }
        function onChanged() { if (page.viewing) chartPanel.reload() }
        function onRefused() { errorDialog.open() }
    }
    Component.onCompleted: if (addKind.length > 0) detail.startAdd(addKind, addCourseUri)

    header: TopBar {
        title: page.title
        leftText: page.viewing ? page.leftText : "Cancel"
        rightText: page.viewing ? (detail.editable ? "Edit" : "") : "Save"
        onLeftClicked: page.viewing ? page.leftClicked() : page.cancelEditing()
        onRightClicked: page.viewing ? page.startEditing() : page.saveEditing()
    }

    // A field still being typed in gives its value first.
    function saveEditing() {
        if (page.viewing)
            return;
        page.forceActiveFocus();
        detail.save();
    }

    function startEditing() {
        if (DemoMode.interceptChange())
            return;
        detail.beginEdit();
    }

    // Cancel throws away what was typed or chosen: it asks first when there is anything.
    // The field the question came from, where Keep Editing goes back to.
    property Item focusBeforeQuestion: null
    function cancelEditing() {
        focusBeforeQuestion = page.Window.window ? page.Window.window.activeFocusItem : null;
        page.forceActiveFocus();
        if (detail.hasChanges())
            confirmDiscard.open();
        else
            detail.cancel();
    }

    function choose(row, rowItem) {
        if (!page.viewing) {
            if (["date", "percentage", "tags", "course"].indexOf(row.editor) >= 0)
                page.openPicker(row, rowItem);
            return;
        }
        if (row.drillKind.length > 0)
            page.drillRequested(row.drillKind, detail.uri, row.allowAdd, detail.courseUri, detail.taskUri);
        else if (row.openUri.length > 0)
            page.detailRequested(row.openUri);
    }

    function chooseTotal(code) {
        var kind = code === DetailModel.ActualTime ? "timeEntries" : code === DetailModel.Expenses ? "expenses" : "";
        if (kind === "")
            return;
        page.drillRequested(kind, detail.uri, detail.kind !== "tag", detail.courseUri, detail.taskUri);
    }

    component SectionGap: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 20
        color: Theme.sectionGap
    }

    component DetailRow: FormRow {
        id: item
        required property var modelData
        property bool leads: modelData.drillKind.length > 0 || modelData.openUri.length > 0
        readonly property bool editing: !page.viewing && modelData.editor !== "none"
        // Rows whose value is chosen on a data-entry screen rather than typed in place.
        readonly property bool picks: editing && ["date", "percentage", "tags", "course"].indexOf(modelData.editor) >= 0
        objectName: "detailRow" + modelData.code
        Layout.fillWidth: true
        label: modelData.label
        // A typed value that could not be read: what to type, under the field.
        error: editing && modelData.error ? modelData.error : ""
        errorLabel.objectName: "fieldError" + modelData.code
        chevron: leads || picks
        keepChevronPlace: true
        hoverEnabled: leads
        // Rows chosen on a data-entry screen are in the tab order with the fields: Space or Enter
        // opens their screen.
        focusPolicy: picks || (page.viewing && leads) ? Qt.StrongFocus : Qt.NoFocus
        enabled: true
        Accessible.name: modelData.label + " " + modelData.value
        Label {
            visible: item.modelData.tags.length === 0 && (!item.editing || item.picks)
            text: item.modelData.value.length > 0 || !item.picks ? item.modelData.value
                : item.modelData.editor === "date" ? "No date" : item.modelData.editor === "course" ? item.modelData.placeholder : "None"
            color: item.picks && item.modelData.value.length === 0 ? Theme.secondaryText : palette.text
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
            visible: item.editing && ["text", "time"].indexOf(item.modelData.editor) >= 0
            text: item.modelData.editText
            placeholderText: item.modelData.placeholder
            inputMethodHints: item.modelData.editor === "text" ? Qt.ImhNone : Qt.ImhFormattedNumbersOnly
            Accessible.name: item.modelData.label
            Layout.fillWidth: true
            onTextChanged: if (activeFocus) detail.typing(item.modelData.code, text)
            onEditingFinished: if (visible && text !== (item.modelData.storedText ?? item.modelData.editText)) detail.setText(item.modelData.code, text)
            Keys.onReturnPressed: page.saveEditing()
            Keys.onEnterPressed: page.saveEditing()
        }
        TextArea {
            objectName: "notesField"
            visible: item.editing && item.modelData.editor === "multiline"
            text: item.modelData.editText
            placeholderText: item.modelData.placeholder
            wrapMode: TextEdit.Wrap
            Accessible.name: item.modelData.label
            // Tab leaves the notes for the next field instead of writing a tab into them.
            Keys.onTabPressed: (event) => nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: (event) => nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
            Layout.fillWidth: true
            Layout.preferredHeight: 80
            onTextChanged: if (activeFocus) detail.typing(item.modelData.code, text)
            onEditingFinished: if (visible && text !== (item.modelData.storedText ?? item.modelData.editText)) detail.setText(item.modelData.code, text)
        }
    }

    // Puts the screen in a state worth a picture: "tags" or "due" (that picker open while editing),
    // "footer" (scrolled to the buttons and the chart), "discard" (the question before Cancel).
    function showForPicture(what) {
        if (what === "footer") {
            Qt.callLater(function() { flick.contentY = Math.max(0, flick.contentHeight - flick.height); }); // qmllint disable type
            return;
        }
        if (page.viewing && !detail.beginEdit())
            return;
        if (what === "tags")
            page.openPickerFor("Tags");
        else if (what === "due")
            page.openPickerFor("Due date");
        else if (what === "discard") {
            detail.setText(1, "MA-" + detail.title.length);
            page.cancelEditing();
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Repeater {
                model: detail.rowModel
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    spacing: 0
                    Layout.fillWidth: true
                    SectionGap { visible: entry.index === 0 || (detail.rows[entry.index - 1] || {}).section !== entry.modelData.section }
                    DetailRow {
                        id: detailRow
                        modelData: entry.modelData
                        onClicked: page.choose(entry.modelData, detailRow)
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
            Button {
                objectName: "startTimer"
                visible: detail.canReport
                text: "Start Timer"
                flat: true
                Layout.fillWidth: true
                onClicked: page.startTimer()
            }
            // The export screens are not built yet.
            Button {
                objectName: "exportButton"
                visible: detail.canReport || (page.viewing && detail.kind === "tag")
                enabled: false
                text: "Export"
                flat: true
                Layout.fillWidth: true
            }
            EntityChartPanel {
                id: chartPanel
                objectName: "entityChart"
                visible: page.viewing && detail.kind.length > 0
                uri: page.viewing ? detail.uri : ""
                tablet: page.wide
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
            SectionGap { visible: detail.mode === "edit" }
            FilledButton {
                objectName: "archiveButton"
                tint: Theme.red
                minimumWidth: 200
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 10
                visible: detail.mode === "edit" && detail.kind === "course"
                text: detail.archived ? "Unarchive" : "Archive"
                onClicked: detail.setArchived(!detail.archived)
            }
            FilledButton {
                objectName: "deleteButton"
                tint: Theme.red
                minimumWidth: 200
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 10
                visible: detail.mode === "edit" && !detail.archived
                text: "Delete"
                onClicked: if (detail.deleteRefusal() === "") confirmDelete.open()
            }
            Item { implicitHeight: 24 }
        }
    }

    Alert {
        id: confirmDelete
        objectName: "confirmDelete"
        title: detail.kind === "course" ? "Delete this course?" : detail.kind === "task" ? "Delete this task?" : "Delete this tag?"
        rejectText: "Cancel"
        onAccepted: detail.deleteRecord()
    }

    Alert {
        id: errorDialog
        objectName: "errorDialog"
        title: "Error"
        message: detail.errorText
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    }

    // The timer screen preset with this course (and task); the clock starts from there.
    function startTimer() {
        var course = detail.courseUri, task = detail.taskUri;
        if (page.wide)
            page.timerRequested();
        page.appWindow.openTimer(course, task);
    }

    function reportEntry(entity) {
        if (DemoMode.interceptChange())
            return;
        page.appWindow.addEntryFor(entity, detail.courseUri, detail.taskUri);
    }

    Alert {
        id: confirmDiscard
        objectName: "confirmDiscard"
        title: detail.mode === "add" ? (detail.kind === "course" ? "Discard this new course?" : "Discard this new task?")
                                     : "Discard your changes?"
        message: "What you typed or chose here will be lost."
        acceptText: "Discard"
        acceptButton.objectName: "discardChanges"
        rejectText: "Keep Editing"
        rejectButton.objectName: "keepEditing"
        destructive: true
        onAccepted: detail.cancel()
        onRejected: page.focusBeforeQuestion ? page.focusBeforeQuestion.forceActiveFocus() : page.forceActiveFocus()
    }

    // Escape cancels editing (asking first when something would be lost).
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: page.visible && !page.viewing && !pickerPopup.opened && !confirmDiscard.opened
        onActivated: page.cancelEditing()
    }
    Shortcut {
        sequences: [StandardKey.Save]
        enabled: page.visible && !page.viewing && !pickerPopup.opened && !confirmDiscard.opened
        onActivated: page.saveEditing()
    }

    // Data-entry screens: over the page on a phone, handing over the value as they close; on a
    // wide window a popover from the row, each change taken at once.
    PickerModel { id: listPicker }
    property string pickerKind: ""
    property string pickerTitle: ""
    property string pickedDay: ""
    property int pickedPercent: 0
    property bool pickerTouched: false

    function openPicker(row, rowItem) {
        var height = 320;
        page.forceActiveFocus();
        if (row.editor === "tags" || row.editor === "course") {
            if (!(row.editor === "tags" ? detail.openTagPicker(listPicker, page.wide) : detail.openCoursePicker(listPicker, page.wide)))
                return;
            height = 400;
        } else if (row.editor === "date") {
            page.pickedDay = row.editText;
            height = 340;
        } else if (row.editor === "percentage") {
            page.pickedPercent = Number(row.editText);
            height = 90;
        } else {
            return;
        }
        page.pickerKind = row.editor;
        page.pickerTitle = row.label;
        page.pickerTouched = false;
        if (page.wide && rowItem) {
            var at = rowItem.mapToItem(page, 0, rowItem.height);
            pickerPopup.width = Math.min(320, page.width);
            pickerPopup.height = Math.min(height + 48, page.height);
            pickerPopup.x = Math.max(0, page.width - pickerPopup.width - 16);
            pickerPopup.y = Math.max(0, Math.min(page.height - pickerPopup.height, at.y));
        } else {
            pickerPopup.x = 0;
            pickerPopup.y = 0;
            pickerPopup.width = page.width;
            pickerPopup.height = page.height;
        }
        pickerPopup.open();
    }

    // Opens the data-entry screen of a row by its label (the screenshot walk, keyboard users).
    function openPickerFor(label) {
        for (var i = 0; i < detail.rows.length; ++i)
            if (detail.rows[i].label === label)
                return page.openPicker(detail.rows[i], findRow(detail.rows[i].code));
    }
    function findRow(code) {
        var items = [column];
        for (var n = 0; n < items.length; ++n) {
            if (items[n].objectName === "detailRow" + code)
                return items[n];
            for (var i = 0; i < items[n].children.length; ++i)
                items.push(items[n].children[i]);
        }
        return null;
    }

    function deliverPicked() {
        if (page.pickerKind === "date")
            detail.setDueDay(page.pickedDay);
        else if (page.pickerKind === "percentage")
            detail.setPercentage(page.pickedPercent);
    }

    Popup {
        id: pickerPopup
        objectName: "detailPickerPopup"
        parent: page
        modal: page.wide
        dim: false
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape | (page.wide ? Popup.CloseOnPressOutside : Popup.NoAutoClose)
        background: Rectangle {
            color: page.palette.window
            border.color: page.wide ? Theme.popoverBorder : Theme.noFill
            radius: page.wide ? 4 : 0
        }
        onClosed: {
            if (page.pickerKind === "tags" || page.pickerKind === "course") {
                var list = pickerLoader.item as PickerList;
                if (list)
                    list.finishTyping();
                listPicker.apply();
                detail.reload();
            } else if (page.pickerTouched && !page.wide) {
                page.deliverPicked();
            }
            page.pickerKind = "";
        }
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: 0
            TopBar {
                Layout.fillWidth: true
                title: page.pickerTitle
                // A page on a phone goes back; a popover is done.
                leftText: page.wide ? "" : "Back"
                leftButton.objectName: "detailPickerBack"
                rightText: page.wide ? "Done" : ""
                rightButton.objectName: "detailPickerDone"
                onLeftClicked: pickerPopup.close()
                onRightClicked: pickerPopup.close()
            }
            Loader {
                id: pickerLoader
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: page.pickerKind === "tags" || page.pickerKind === "course" ? listComponent : page.pickerKind === "date" ? dateComponent
                               : page.pickerKind === "percentage" ? percentComponent : null
            }
        }
    }

    function pick(apply) {
        apply();
        page.pickerTouched = true;
        if (page.wide)
            page.deliverPicked();
    }

    Component {
        id: listComponent
        PickerList {
            picker: listPicker
            // A single choice (a course) closes the picker.
            onChosen: pickerPopup.close()
        }
    }
    Component {
        id: dateComponent
        ColumnLayout {
            spacing: 0
            DatePicker {
                label: page.pickerTitle
                dayKey: page.pickedDay
                Layout.fillWidth: true
                Layout.fillHeight: true
                onPicked: (key) => page.pick(function() { page.pickedDay = key; })
            }
            Button {
                objectName: "clearDate"
                text: "Clear"
                flat: true
                enabled: page.pickedDay.length > 0
                Layout.alignment: Qt.AlignHCenter
                onClicked: page.pick(function() { page.pickedDay = ""; })
            }
        }
    }
    Component {
        id: percentComponent
        ColumnLayout {
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 12
                Slider {
                    objectName: "percentSlider"
                    from: 0
                    to: 100
                    stepSize: 1
                    value: page.pickedPercent
                    Accessible.name: page.pickerTitle
                    Layout.fillWidth: true
                    onMoved: page.pickedPercent = Math.round(value)
                    onPressedChanged: if (!pressed) page.pick(function() {})
                    Keys.onReleased: page.pick(function() {})
                }
                Label {
                    objectName: "percentText"
                    text: page.pickedPercent + "%"
                    Layout.preferredWidth: 44
                    horizontalAlignment: Text.AlignRight
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    // Totals follow what was changed on the screens above this one.
    StackView.onActivating: detail.reload()
}
