pragma Singleton
import QtQuick

// Every colour and size the screens draw with, by what it is for.
QtObject {
    // The tint of the bars, the selection and the links; what is drawn on it.
    readonly property color primary: Qt.rgba(0.278, 0.412, 0.502, 1)
    readonly property color inverseText: "white"
    readonly property color tag: Qt.rgba(0.251, 0.407, 0.678, 1)
    readonly property color red: "#c62828"
    readonly property color dot: "#424242"

    readonly property color text: "#212121"
    // Words that stand alone on an empty screen part ("No entries"), the stopped clock.
    readonly property color strongText: "#424242"
    readonly property color mutedTitle: "#555555"
    readonly property color weekday: "#757575"
    readonly property color secondaryText: "#6b6b6b"

    readonly property color headerTop: "#9aaab6"
    readonly property color headerBottom: "#74889a"
    readonly property color selectedTop: "#5d89a8"
    readonly property color selectedBottom: Qt.rgba(0.278, 0.412, 0.502, 1)
    readonly property color countLine: "#f2f4f6"
    readonly property color sectionHeader: "#e6ebef"
    readonly property color sectionGap: "#eef1f4"

    readonly property color surface: "white"
    readonly property color divider: "#d0d7dd"
    readonly property color popoverBorder: "#b0b0b0"
    readonly property color noFill: "transparent"
    // Over the window behind a sheet, and over a screen waiting for the service.
    readonly property color scrim: "#66000000"
    readonly property color busyScrim: "#55000000"

    readonly property color disabledFill: "#b0bec5"
    readonly property color disabledBorder: "#cfd8dc"

    // The photo viewer is dark.
    readonly property color viewerBackground: "#202124"
    readonly property color viewerBar: "#2d2f33"
    readonly property color viewerDanger: "#ff8a80"

    readonly property int barHeight: 48
    readonly property int barTitleSize: 18
    readonly property int screenTitleSize: 20
    readonly property int formLabelWidth: 130
    readonly property int chevronSize: 20
    readonly property int radius: 4
    // From this window width on, the wide layout.
    readonly property int wideWidth: 600
}
