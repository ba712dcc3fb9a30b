pragma Singleton
import QtQuick

QtObject {
    readonly property color primary: Qt.rgba(0.278, 0.412, 0.502, 1)
    readonly property color tag: Qt.rgba(0.251, 0.407, 0.678, 1)
    readonly property color red: "#c62828"
    readonly property color dot: "#424242"
    readonly property color secondaryText: "#6b6b6b"
    readonly property color headerTop: "#9aaab6"
    readonly property color headerBottom: "#74889a"
    readonly property color selectedTop: "#5d89a8"
    readonly property color selectedBottom: Qt.rgba(0.278, 0.412, 0.502, 1)
    readonly property color countLine: "#f2f4f6"
}
