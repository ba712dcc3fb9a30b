import QtQuick
import QtQuick.Controls

// A toolbar button on the title tint: white icon, dimmed while its screen is not available.
ToolButton {
    icon.color: Theme.inverseText
    opacity: enabled ? 1 : 0.45
    ToolTip.visible: hovered && Accessible.name.length > 0
    ToolTip.text: Accessible.name
}
