import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The chart under a course's, task's or tag's screen: its page (daily to quarterly), the arrows
// that move it by a period, the kind of figures and the tag split.
ColumnLayout {
    id: panel
    property alias uri: chart.uri
    property alias tablet: chart.tablet
    readonly property EntityChartController chart: chart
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
        TabBar {
            objectName: "chartPages"
            currentIndex: chart.page
            Layout.fillWidth: true
            Repeater {
                model: chart.pageTitles
                delegate: TabButton {
                    required property string modelData
                    required property int index
                    objectName: "chartPage" + index
                    text: modelData
                    font.pixelSize: 13
                    font.capitalization: Font.MixedCase
                    leftPadding: 2
                    rightPadding: 2
                    onClicked: chart.page = index
                }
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

    EntityChartController { id: chart }

    ChartView {
        objectName: "entityChartPlot"
        source: chart
        Layout.fillWidth: true
        Layout.preferredHeight: chart.tablet ? 300 : 240
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        spacing: 4
        TabBar {
            objectName: "chartTypes"
            currentIndex: chart.type
            Layout.preferredWidth: chart.typeTitles.length * 96
            Repeater {
                model: chart.typeTitles
                delegate: TabButton {
                    required property string modelData
                    required property int index
                    objectName: "chartType" + index
                    text: modelData
                    font.pixelSize: 13
                    font.capitalization: Font.MixedCase
                    onClicked: chart.type = index
                }
            }
        }
        Item { Layout.fillWidth: true }
        Switch {
            objectName: "chartTags"
            visible: chart.tagSwitchOffered
            text: "By tag"
            checked: chart.tags
            font.pixelSize: 13
            onToggled: chart.tags = checked
        }
    }
}
