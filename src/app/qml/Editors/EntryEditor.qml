import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// Shows, adds, edits and deletes one entry. Typed values go to the editing copy when a field is
// left; Save asks the validator and hands the copy to the entry's service.
Page {
    id: page
    required property EntryEditorModel editor
    signal closeRequested()
    // A shown entry's course or task row asks for that record's own screen.
    signal detailRequested(string kind, string uri)

    title: editor.title
    onVisibleChanged: if (!visible) { pickerPopup.close(); photoViewer.close(); }
    // A picker belongs to the editor: it goes as soon as the editor starts to close, not after.
    function closePicker() { pickerPopup.close(); photoViewer.close(); }
    Connections {
        target: page.editor
        function onFinished() { page.closeRequested() }
    }

    header: TopBar {
        title: page.title
        spacing: 5
        leftText: page.editor.mode === "view" ? "Done" : "Cancel"
        leftButton.objectName: "editorLeft"
        leftButton.enabled: !page.editor.busy
        rightText: page.editor.mode === "view" ? "Edit" : "Save"
        rightButton.objectName: "editorRight"
        rightButton.enabled: !page.editor.busy
        onLeftClicked: page.editor.mode === "view" ? page.closeRequested() : page.cancelEditing()
        onRightClicked: {
            if (page.editor.mode === "view") {
                if (!DemoMode.interceptChange())
                    page.editor.beginEdit();
            }
            else
                page.saveEditing();
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        // A positioner, not a layout: with the rows' Repeater straight in a ColumnLayout, a change
        // of the rows while the editor is hidden (a picker handing over its value as the editor
        // closes) left the layout holding deleted rows, and the next resize crashed in it (Qt 6.4).
        Column {
            id: column
            width: parent.width
            Repeater {
                id: rowRepeater
                model: page.editor.rowModel
                delegate: FormRow {
                    id: rowItem
                    required property var modelData
                    readonly property bool editing: page.editor.mode !== "view" && modelData.editor !== "none"
                    readonly property bool typed: modelData.editor === "text" || modelData.editor === "decimal"
                    readonly property bool leadsToDetail: page.editor.mode === "view" && !!modelData.detailKind
                    objectName: "row" + modelData.code
                    width: column.width
                    label: modelData.label
                    chevron: (editing && !typed) || leadsToDetail
                    // A typed value that could not be read: what to type, under the field.
                    error: editing && modelData.error ? modelData.error : ""
                    errorLabel.objectName: "fieldError" + modelData.code
                    // Rows chosen on a data-entry screen are in the tab order with the fields:
                    // Space or Enter opens their screen.
                    focusPolicy: (editing && !typed) || leadsToDetail ? Qt.StrongFocus : Qt.NoFocus
                    onClicked: {
                        if (modelData.editor === "photo" && modelData.value.length > 0)
                            page.openPhotoViewer()
                        else if (editing && !typed)
                            page.openPicker(modelData.code, rowItem)
                        else if (leadsToDetail)
                            page.detailRequested(modelData.detailKind, modelData.detailUri)
                    }
                    Image {
                        objectName: "photoThumbnail"
                        visible: rowItem.modelData.editor === "photo" && rowItem.modelData.value.length > 0
                        source: visible ? rowItem.modelData.value : ""
                        // A photo replaced in the same edit may get the file name of the one
                        // it replaced: never the picture cached for that name.
                        cache: false
                        fillMode: Image.PreserveAspectFit
                        sourceSize.height: 120
                        asynchronous: true
                        Layout.preferredHeight: 60
                        Layout.preferredWidth: 80
                        Accessible.name: "Photo"
                    }
                    Label {
                        visible: rowItem.modelData.editor === "photo" && rowItem.editing
                        text: rowItem.modelData.value.length ? "Replace…" : "Choose image…"
                        color: Theme.primary
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "rowValue"
                        visible: (!rowItem.editing || !rowItem.typed) && rowItem.modelData.editor !== "photo"
                        text: rowItem.modelData.value
                        color: rowItem.modelData.optional ? Theme.secondaryText : palette.text
                        // Names stay on one line and end in an ellipsis; a description wraps.
                        wrapMode: rowItem.modelData.editor === "text" ? Text.WordWrap : Text.NoWrap
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    TextField {
                        objectName: "field" + rowItem.modelData.code
                        visible: rowItem.editing && rowItem.typed
                        text: rowItem.modelData.editText
                        placeholderText: rowItem.modelData.placeholder || rowItem.modelData.label
                        inputMethodHints: rowItem.modelData.editor === "text" ? Qt.ImhNone : Qt.ImhFormattedNumbersOnly
                        Accessible.name: rowItem.modelData.label
                        Layout.fillWidth: true
                        onTextEdited: page.editor.typing(rowItem.modelData.code, text)
                        Keys.onReturnPressed: page.saveEditing()
                        Keys.onEnterPressed: page.saveEditing()
                        onEditingFinished: if (visible && text !== (rowItem.modelData.storedText ?? rowItem.modelData.editText)) page.editor.setText(rowItem.modelData.code, text)
                    }
                }
            }
            Item {
                width: 1
                height: 24
                visible: deleteButton.visible
            }
            FilledButton {
                id: deleteButton
                objectName: "deleteButton"
                visible: page.editor.mode === "edit"
                text: "Delete"
                tint: Theme.red
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: if (page.editor.deleteRefusal() === "") confirmDelete.open()
            }
        }
    }

    // Pickers: a page over the editor on a phone; on a wide window a popover from the row whose
    // every change reaches the entry at once.
    PickerModel { id: listPicker }
    TimePickerModel { id: timesPicker }
    property string pickerKind: ""
    property int pickerCode: -1
    property string pickedDay: ""

    function openPicker(code, rowItem) {
        var wide = page.editor.wide;
        var height = 320;
        if (code === EntryEditorModel.Photo) {
            openPhotoChooser();
            return;
        }
        if (code === EntryEditorModel.Hours || code === EntryEditorModel.StartTime || code === EntryEditorModel.EndTime) {
            if (code === EntryEditorModel.Hours && !page.editor.hoursPickerOpens())
                return;
            timesPicker.open(page.editor, wide);
            pickerKind = "time";
            height = code === EntryEditorModel.Hours ? 210 : 273;
        } else if (code === EntryEditorModel.Date) {
            pickedDay = page.editor.dayKey();
            pickerKind = "date";
            height = 320;
        } else if (listPicker.open(page.editor, code, wide)) {
            pickerKind = "list";
            height = code === EntryEditorModel.Tags ? 400 : code === EntryEditorModel.TaxRate ? 240 : 320;
        } else {
            return;
        }
        pickerCode = code;
        if (wide) {
            var at = rowItem.mapToItem(page, 0, rowItem.height);
            pickerPopup.width = Math.min(320, page.width);
            pickerPopup.height = Math.min(height + 48, page.height);
            pickerPopup.x = Math.max(0, Math.min(page.width - pickerPopup.width, at.x + page.width - pickerPopup.width - 16));
            pickerPopup.y = Math.max(0, Math.min(page.height - pickerPopup.height, at.y));
        } else {
            pickerPopup.x = 0;
            pickerPopup.y = 0;
            pickerPopup.width = page.width;
            pickerPopup.height = page.height;
        }
        pickerPopup.open();
    }

    // Opens the picker of a row by its code (keyboard shortcuts, the screenshot walk).
    function openPickerFor(code) {
        for (var i = 0; i < rowRepeater.count; ++i) {
            var item = rowRepeater.itemAt(i);
            if (item && item.objectName === "row" + code) {
                openPicker(code, item);
                return true;
            }
        }
        return false;
    }

    function pickerTitle() {
        if (pickerKind === "list")
            return listPicker.title;
        if (pickerKind === "date")
            return "Date";
        return pickerCode === EntryEditorModel.Hours ? "Hours" : pickerCode === EntryEditorModel.StartTime ? "Start time" : "End time";
    }

    Popup {
        id: pickerPopup
        objectName: "pickerPopup"
        parent: page
        modal: page.editor.wide
        dim: false
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape | (page.editor.wide ? Popup.CloseOnPressOutside : Popup.NoAutoClose)
        background: Rectangle {
            color: page.palette.window
            border.color: page.editor.wide ? Theme.popoverBorder : Theme.noFill
            radius: page.editor.wide ? 4 : 0
        }
        onClosed: {
            // On a phone the value is handed over as the page closes.
            if (page.pickerKind === "list") {
                var list = pickerLoader.item as PickerList;
                if (list)
                    list.finishTyping();
                listPicker.apply();
            } else if (page.pickerKind === "time") {
                timesPicker.deliver();
            } else if (page.pickerKind === "date" && page.pickedDay.length) {
                page.editor.setDay(page.pickedDay);
            }
            page.pickerKind = "";
        }
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: 0
            TopBar {
                Layout.fillWidth: true
                title: page.pickerTitle()
                // A page on a phone goes back; a popover is done.
                leftText: page.editor.wide ? "" : "Back"
                leftButton.objectName: "pickerBack"
                rightText: page.editor.wide ? "Done" : ""
                rightButton.objectName: "pickerDone"
                onLeftClicked: pickerPopup.close()
                onRightClicked: pickerPopup.close()
            }
            Loader {
                id: pickerLoader
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: page.pickerKind === "list" ? listComponent : page.pickerKind === "time" ? timeComponent
                               : page.pickerKind === "date" ? dateComponent : null
            }
        }
    }

    Component {
        id: listComponent
        PickerList {
            picker: listPicker
            onChosen: pickerPopup.close()
        }
    }
    Component {
        id: timeComponent
        TimePicker {
            times: timesPicker
            item: page.pickerCode === EntryEditorModel.StartTime ? TimePickerModel.StartItem
                : page.pickerCode === EntryEditorModel.EndTime ? TimePickerModel.EndItem : TimePickerModel.HoursItem
        }
    }
    Component {
        id: dateComponent
        DatePicker {
            label: "Date"
            dayKey: page.pickedDay
            onPicked: (key) => {
                page.pickedDay = key;
                if (page.editor.wide)
                    page.editor.setDay(key);
            }
        }
    }

    // The expense photo from an image file (no camera here), chosen in the photo chooser; where
    // its module is missing, the file's path is typed instead.
    Loader {
        id: fileDialogLoader
        objectName: "photoFileDialog"
        active: false
        source: "PhotoChooser.qml"
        onLoaded: page.photoChooser.chosen.connect(function (file) { page.choosePhotoFile(String(file)); })
    }
    readonly property PhotoChooser photoChooser: fileDialogLoader.item as PhotoChooser
    function openPhotoChooser() {
        fileDialogLoader.active = true;
        if (fileDialogLoader.status === Loader.Ready) {
            page.photoChooser.folder = page.editor.photoFolder();
            page.photoChooser.open();
        } else {
            photoPath.text = "";
            photoProblem.visible = false;
            photoDialog.open();
        }
    }
    // True when the file was an image and is now the expense's photo.
    function choosePhotoFile(file) {
        if (page.editor.setPhoto(file))
            return true;
        photoProblemAlert.open();
        return false;
    }
    Alert {
        id: photoProblemAlert
        objectName: "photoProblemAlert"
        title: "Error"
        message: "That file is not an image."
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    }

    function openPhotoViewer() {
        var rows = page.editor.rows;
        for (var i = 0; i < rows.length; ++i) {
            if (rows[i].code === EntryEditorModel.Photo && rows[i].value.length > 0) {
                photoViewer.source = rows[i].value;
                photoViewer.open();
                return true;
            }
        }
        return false;
    }
    AttachmentViewer {
        id: photoViewer
        objectName: "photoViewer"
        editable: page.editor.mode !== "view"
        onReplaceRequested: {
            close();
            page.openPhotoChooser();
        }
        onRemoveRequested: {
            close();
            page.editor.removePhoto();
        }
    }

    Dialog {
        id: photoDialog
        objectName: "photoDialog"
        anchors.centerIn: parent
        modal: true
        title: "Photo"
        standardButtons: Dialog.Cancel | Dialog.Ok
        width: Math.min(page.width - 32, 420)
        onOpened: photoPath.forceActiveFocus()
        onAccepted: {
            if (!page.editor.setPhoto(photoPath.text.trim())) {
                photoProblem.visible = true;
                open();
            }
        }
        ColumnLayout {
            anchors.fill: parent
            TextField {
                id: photoPath
                objectName: "photoPath"
                placeholderText: "Image file"
                Accessible.name: "Image file"
                Layout.fillWidth: true
                onAccepted: photoDialog.accept()
            }
            Label {
                id: photoProblem
                objectName: "photoProblem"
                visible: false
                text: "That file is not an image."
                color: Theme.red
            }
        }
    }

    Alert {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        message: page.editor.errorText
        messageLabel.objectName: "editorErrors"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    }
    Connections {
        target: page.editor
        function onRefused() { errorAlert.open() }
    }

    // The service call: the bar's buttons wait and the screen is covered.
    Rectangle {
        anchors.fill: parent
        visible: page.editor.busy
        color: Theme.busyScrim
        z: 10
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
        MouseArea { anchors.fill: parent }
    }

    Alert {
        id: confirmDelete
        objectName: "confirmDelete"
        title: "Delete this entry?"
        rejectText: "Cancel"
        onAccepted: page.editor.deleteEntry()
    }

    // Save takes the field being typed in first; Cancel asks before throwing anything away.
    function saveEditing() {
        if (page.editor.mode === "view" || page.editor.busy)
            return;
        page.forceActiveFocus();
        page.editor.save();
    }
    // The field the question came from, where Keep Editing goes back to.
    property Item focusBeforeQuestion: null
    function cancelEditing() {
        focusBeforeQuestion = page.Window.window ? page.Window.window.activeFocusItem : null;
        page.forceActiveFocus();
        if (page.editor.hasChanges())
            confirmDiscard.open();
        else
            page.editor.cancel();
    }

    Alert {
        id: confirmDiscard
        objectName: "confirmDiscard"
        title: page.editor.mode === "add" ? "Discard this new entry?" : "Discard your changes?"
        message: "What you typed or chose here will be lost."
        acceptText: "Discard"
        acceptButton.objectName: "discardChanges"
        rejectText: "Keep Editing"
        rejectButton.objectName: "keepEditing"
        destructive: true
        onAccepted: page.editor.cancel()
        onRejected: page.focusBeforeQuestion ? page.focusBeforeQuestion.forceActiveFocus() : page.forceActiveFocus()
    }

    // Escape, wherever the focus is: a window shortcut, and, while a dialog over the editor is
    // still closing (its shortcut blocked), the editor's own key handling.
    function escapePressed() {
        page.editor.mode === "view" ? page.closeRequested() : page.cancelEditing();
    }
    // A picker, chooser or dialog over the editor takes its own Escape.
    readonly property bool covered: pickerPopup.visible || photoViewer.visible || confirmDiscard.visible || photoDialog.visible ||
                                    errorAlert.visible || photoProblemAlert.visible || confirmDelete.visible ||
                                    (page.photoChooser !== null && page.photoChooser.visible)
    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: page.visible && !page.covered
        onActivated: page.escapePressed()
    }
    Keys.onEscapePressed: (event) => {
        if (pickerPopup.opened || photoViewer.opened || confirmDiscard.opened || photoDialog.opened || errorAlert.opened ||
            (page.photoChooser !== null && page.photoChooser.opened))
            return;
        page.escapePressed();
    }
    Shortcut {
        sequences: [StandardKey.Save]
        enabled: page.visible && page.editor.mode !== "view" && !pickerPopup.opened && !confirmDiscard.opened
        onActivated: page.saveEditing()
    }
}
