import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The rows of a course, task, tag or tax-rate picker: search (more than 6 records), the rows with
// their checkmarks and "Create new" with its name field.
ColumnLayout {
    id: pickerList
    required property PickerModel picker
    // A single choice was made: the picker closes.
    signal chosen()
    spacing: 0

    // A name still being typed counts when the picker closes.
    function finishTyping() {
        var field = createField();
        if (field && field.text.length > 0 && field.text !== pickerList.picker.createText)
            pickerList.picker.createNew(field.text);
    }
    // Brings the "Create new" row, the last, into view.
    function showCreateRow() { rowsView.positionViewAtEnd(); }
    function createField() {
        for (var i = 0; i < rowsView.count; ++i) {
            var item = rowsView.itemAtIndex(i) as PickerRow;
            if (item && item.nameField)
                return item.nameField;
        }
        return null;
    }

    TextField {
        objectName: "pickerSearch"
        visible: pickerList.picker.searchVisible
        placeholderText: "Search "
        Layout.fillWidth: true
        Layout.margins: 8
        onTextChanged: pickerList.picker.setSearchText(text)
    }

    ListView {
        id: rowsView
        objectName: "pickerRows"
        model: pickerList.picker.rows
        clip: true
        Layout.fillWidth: true
        Layout.fillHeight: true
        keyNavigationEnabled: true
        focus: true
        delegate: PickerRow {}
    }

    // A row; the "Create new" row has the name field.
    component PickerRow: ItemDelegate {
        id: rowItem
        required property var modelData
        required property int index
        readonly property bool isCreate: modelData.kind === "create"
        readonly property TextField nameField: isCreate ? field : null
        objectName: "pickerRow" + index
        width: ListView.view.width
        highlighted: ListView.isCurrentItem && rowsView.activeFocus
        Accessible.name: modelData.name
        // A choice rebuilds the rows, this one too: the list is held before choosing.
        onClicked: {
            var owner = pickerList;
            if (isCreate)
                field.forceActiveFocus();
            else if (owner.picker.choose(index))
                owner.chosen();
        }
        Keys.onReturnPressed: clicked()
        contentItem: RowLayout { // qmllint disable deferred-property-id
            spacing: 8
            Label {
                text: rowItem.modelData.name
                font.italic: rowItem.modelData.italic
                elide: Text.ElideRight
                Layout.fillWidth: !rowItem.isCreate
            }
            TextField {
                id: field
                objectName: "pickerNameField"
                visible: rowItem.isCreate
                text: pickerList.picker.createText
                placeholderText: "Name"
                Layout.preferredWidth: rowsView.width * 0.6
                Layout.alignment: Qt.AlignRight
                Accessible.name: "New name"
                onAccepted: {
                    var owner = pickerList;
                    owner.picker.createNew(text);
                    if (!owner.picker.multiple)
                        owner.chosen();
                }
            }
            Label {
                text: "\u2713"
                color: Theme.primary
                font.bold: true
                opacity: rowItem.modelData.checked ? 1 : 0
                Accessible.name: rowItem.modelData.checked ? "Chosen" : ""
            }
        }
    }
}
