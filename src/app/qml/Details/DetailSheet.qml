import QtQuick
import QtQuick.Controls
import Zorv.Components

// On a wide window a detail screen opens in a modal sheet with its own navigation; Done closes it.
Popup {
    id: sheet
    objectName: "detailSheet"
    readonly property DetailStack stack: detailStack
    modal: true
    focus: true
    // Escape closes the sheet, but not while a record is being edited or added.
    closePolicy: detailStack.currentItem instanceof DetailPage && (detailStack.currentItem as DetailPage).viewing === false ? Popup.NoAutoClose : Popup.CloseOnEscape
    Overlay.modal: Rectangle { color: Theme.scrim }
    padding: 0
    anchors.centerIn: Overlay.overlay
    // A narrow window gives the sheet the whole window, as its other screens have.
    readonly property bool narrow: parent ? parent.width < Theme.wideWidth : false
    width: narrow ? parent.width : Math.min(560, parent ? parent.width - 80 : 560)
    height: narrow ? parent.height : Math.min(720, parent ? parent.height - 60 : 720)

    // A closed sheet keeps no screens: a hidden screen's layout, rebuilt while hidden, must not be
    // laid out again when the window is resized.
    onClosed: detailStack.clear(StackView.Immediate)

    function showRecord(uri) {
        detailStack.showDetail(uri, true);
        sheet.open();
    }

    function addRecord(kind) {
        detailStack.showAdd(kind, "", true);
        sheet.open();
    }

    DetailStack {
        id: detailStack
        anchors.fill: parent
        inSheet: true
        onDoneClicked: sheet.close()
    }
}
