import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled message with one or two buttons. `accepted` for the first, `rejected` for the second
// (also Escape, when there is a second button).
Dialog {
    id: alert
    property string message
    property string acceptText: "OK"
    property string rejectText: ""

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(340, (Overlay.overlay ? Overlay.overlay.width : 340) - 32)
    closePolicy: rejectText.length ? Popup.CloseOnEscape : Popup.NoAutoClose
    onAboutToShow: acceptButton.forceActiveFocus()
    // Drawn flat, so that it shows also where the style's elevation shader cannot run.
    background: Rectangle {
        color: "white"
        radius: 4
        border.color: "#d0d7dd"
    }

    contentItem: Label {
        objectName: "alertMessage"
        text: alert.message
        wrapMode: Text.WordWrap
    }
    footer: DialogButtonBox {
        Button {
            objectName: "alertReject"
            text: alert.rejectText
            visible: alert.rejectText.length > 0
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: acceptButton
            objectName: "alertAccept"
            text: alert.acceptText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            Keys.onReturnPressed: alert.accept()
            Keys.onEnterPressed: alert.accept()
        }
    }
}
