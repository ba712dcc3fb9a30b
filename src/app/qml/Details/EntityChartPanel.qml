import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// The chart under a course's, task's or tag's screen: its page (daily to quarterly), the arrows
// that move it by a period, the kind of figures and the tag split.
ColumnLayout {
    id: panel
    property alias uri: chart.uri
    property alias tablet: chart.tablet
    readonly property EntityChart chart: chart
    spacing: 4

    // Reads the figures again (the screen shows changed data).
    function reload() { chart.reload(); }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        spacing: 0
        ToolButton {
            objectName: "chartBack"
            text: "\u2039"
            font.pixelSize: 22
            Accessible.name: "Previous period"
            onClicked: chart.moveBy(1)
        }
        Repeater {
            model: chart.pageTitles
            delegate: Button {
                required property string modelData
                required property int index
                objectName: "chartPage" + index
                text: modelData
                flat: true
                checkable: true
                checked: chart.page === index
                font.pixelSize: 13
                font.bold: checked
                Material.foreground: checked ? Theme.primary : Theme.secondaryText
                Layout.fillWidth: true
                onClicked: chart.page = index
            }
        }
        ToolButton {
            objectName: "chartForward"
            text: "\u203a"
            font.pixelSize: 22
            enabled: chart.dateOffset > 0
            Accessible.name: "Next period"
            onClicked: chart.moveBy(-1)
        }
    }

    EntityChart {
        id: chart
        objectName: "entityChartPlot"
        Layout.fillWidth: true
        Layout.preferredHeight: chart.tablet ? 300 : 240
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        spacing: 4
        Repeater {
            model: chart.typeTitles
            delegate: Button {
                required property string modelData
                required property int index
                objectName: "chartType" + index
                text: modelData
                checkable: true
                checked: chart.type === index
                highlighted: checked
                flat: !checked
                font.pixelSize: 12
                onClicked: chart.type = index
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "chartTags"
            visible: chart.tagSwitchOffered
            text: "By tag"
            checkable: true
            checked: chart.tags
            highlighted: checked
            flat: !checked
            font.pixelSize: 12
            Material.accent: "#505050"
            onClicked: chart.tags = checked
        }
    }
}
