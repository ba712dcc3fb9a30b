import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button filled with its tint (the theme's red for what cannot be undone), darker while pressed
// and grey while it cannot be used. Drawn flat, so that it shows also where the style's elevation
// shader cannot run.
Button {
    id: button
    property color tint: Theme.primary
    property int minimumWidth: 160

    Material.foreground: Theme.inverseText
    background: Rectangle {
        implicitWidth: button.minimumWidth
        implicitHeight: 40
        radius: Theme.radius
        color: !button.enabled ? Theme.disabledFill : button.down ? Qt.darker(button.tint, 1.2) : button.tint
    }
}
