import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// A course, task or tag in view mode: its rows by section, then the totals. Rows that lead
// somewhere ask the stack for the list or the screen behind them.
Page {
    id: page
    property alias uri: detail.uri
    property string leftText: ""
    readonly property DetailModel model: detail
    signal leftClicked()
    signal drillRequested(string kind, string query, string ownerUri, bool allowAdd, string courseUri, string taskUri)
    signal detailRequested(string uri)

    title: detail.title
    DetailModel { id: detail }

    header: NavigationBar {
        title: page.title
        leftText: page.leftText
        onLeftClicked: page.leftClicked()
    }

    function choose(row) {
        if (row.drillKind.length > 0)
            page.drillRequested(row.drillKind, row.drillQuery, detail.uri, row.allowAdd, detail.courseUri, detail.taskUri);
        else if (row.openUri.length > 0)
            page.detailRequested(row.openUri);
    }

    function chooseTotal(code) {
        var kind = code === DetailModel.ActualTime ? "timeEntries" : code === DetailModel.Expenses ? "expenses" : "";
        if (kind === "")
            return;
        var query = { "course": "entityDeleted = 0 and relatedProject=%@", "task": "entityDeleted = 0 and relatedTask==%@",
                      "tag": "entityDeleted = 0 and ANY relatedTags = %@" }[detail.kind];
        page.drillRequested(kind, query, detail.uri, detail.kind !== "tag", detail.courseUri, detail.taskUri);
    }

    component SectionGap: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 20
        color: "#eef1f4"
    }

    component DetailRow: ItemDelegate {
        id: item
        required property var modelData
        property bool leads: modelData.drillKind.length > 0 || modelData.openUri.length > 0
        objectName: "detailRow" + modelData.code
        Layout.fillWidth: true
        hoverEnabled: leads
        enabled: true
        Accessible.name: modelData.label + " " + modelData.value
        contentItem: RowLayout {
            spacing: 12
            Label {
                text: item.modelData.label
                color: Theme.secondaryText
                Layout.preferredWidth: 130
            }
            Label {
                visible: item.modelData.tags.length === 0
                text: item.modelData.value
                wrapMode: Text.WordWrap
                // Counts, totals and the rows that lead on line up at the right; fields read from the left.
                horizontalAlignment: item.leads || item.modelData.code >= 1000 || detail.kind === "tag" ? Text.AlignRight : Text.AlignLeft
                Layout.fillWidth: true
            }
            TagLabels {
                visible: item.modelData.tags.length > 0
                tags: item.modelData.tags
                Layout.fillWidth: true
            }
            Label {
                text: "›"
                font.pixelSize: 20
                color: Theme.secondaryText
                opacity: item.leads ? 1 : 0
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Repeater {
                model: detail.rows
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    spacing: 0
                    Layout.fillWidth: true
                    SectionGap { visible: entry.index === 0 || detail.rows[entry.index - 1].section !== entry.modelData.section }
                    DetailRow {
                        modelData: entry.modelData
                        onClicked: page.choose(entry.modelData)
                    }
                }
            }
            SectionGap { visible: detail.totals.length > 0 }
            Repeater {
                model: detail.totals
                delegate: DetailRow {
                    readonly property bool drills: modelData.code === DetailModel.ActualTime || modelData.code === DetailModel.Expenses
                    leads: drills
                    onClicked: page.chooseTotal(modelData.code)
                }
            }
            SectionGap { visible: detail.canReport }
            // demo gate
            Button {
                objectName: "reportTime"
                visible: detail.canReport
                text: "Report Time"
                flat: true
                Layout.fillWidth: true
                onClicked: page.reportEntry("TimeEntry")
            }
            // demo gate
            Button {
                objectName: "reportExpense"
                visible: detail.canReport
                text: "Report Expense"
                flat: true
                Layout.fillWidth: true
                onClicked: page.reportEntry("Expense")
            }
            Item { implicitHeight: 24 }
        }
    }

    function reportEntry(entity) {
        ApplicationWindow.window.addEntryFor(entity, detail.courseUri, detail.taskUri);
    }

    // Totals follow what was changed on the screens above this one.
    StackView.onActivating: detail.reload()
}
