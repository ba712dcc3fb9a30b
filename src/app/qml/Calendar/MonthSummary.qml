import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// Above the month list: the month's hours and expenses per day, each under its total.
RowLayout {
    id: root
    required property EntryListModel entries
    spacing: 8
    implicitHeight: 120

    Repeater {
        model: [{ "type": 0, "name": "Hours" }, { "type": 1, "name": "Expenses" }]
        delegate: ColumnLayout {
            id: part
            required property var modelData
            spacing: 2
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            Label {
                objectName: "chartHeader" + part.modelData.type
                text: chart.header.length > 0 ? part.modelData.name + ": " + chart.header : part.modelData.name
                font.pixelSize: 12
                font.bold: true
                color: Theme.secondaryText
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.leftMargin: 8
            }
            MonthSummaryController {
                id: chart
                entries: root.entries
                type: part.modelData.type
            }
            ChartView {
                objectName: "monthChart" + part.modelData.type
                source: chart
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }
}
