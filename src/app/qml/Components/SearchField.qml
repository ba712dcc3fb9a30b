import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The search field above a list: the text applies as it is typed; Cancel clears it.
RowLayout {
    id: root
    property alias text: field.text
    signal searchChanged(string text)
    spacing: 4
    function focusField() { field.forceActiveFocus() }

    TextField {
        id: field
        objectName: "searchField"
        placeholderText: "Search "
        Layout.fillWidth: true
        inputMethodHints: Qt.ImhNoPredictiveText
        Accessible.name: "Search"
        onTextEdited: root.searchChanged(text)
    }
    ToolButton {
        objectName: "cancelSearch"
        text: "Cancel"
        visible: field.text.length > 0
        onClicked: {
            field.clear();
            root.searchChanged("");
        }
    }
}
