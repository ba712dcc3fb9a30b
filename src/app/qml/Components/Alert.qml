import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A titled message with one or two buttons: `accepted` for the first, `rejected` for the second
// (also Escape, when there is a second button). A destructive one shows its first button red.
Dialog {
    id: alert
    property string message
    property string acceptText: "OK"
    property string rejectText: ""
    property bool destructive: false
    property alias acceptButton: acceptButton
    property alias rejectButton: rejectButton
    property alias messageLabel: messageLabel

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(340, (Overlay.overlay ? Overlay.overlay.width : 340) - 32)
    closePolicy: rejectText.length ? Popup.CloseOnEscape : Popup.NoAutoClose
    // Return takes the first button, unless that one throws something away.
    onAboutToShow: (destructive && rejectText.length ? rejectButton : acceptButton).forceActiveFocus()
    // Drawn flat, so that it shows also where the style's elevation shader cannot run.
    background: Rectangle {
        color: Theme.surface
        radius: Theme.radius
        border.color: Theme.divider
    }

    contentItem: Label { // qmllint disable deferred-property-id
        id: messageLabel
        objectName: "alertMessage"
        text: alert.message
        wrapMode: Text.WordWrap
    }
    footer: DialogButtonBox {
        Button {
            id: rejectButton
            objectName: "alertReject"
            text: alert.rejectText
            visible: alert.rejectText.length > 0
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        Button {
            id: acceptButton
            objectName: "alertAccept"
            text: alert.acceptText
            flat: true
            Material.foreground: alert.destructive ? Theme.red : alert.Material.foreground
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            Keys.onReturnPressed: alert.accept()
            Keys.onEnterPressed: alert.accept()
        }
    }
}
