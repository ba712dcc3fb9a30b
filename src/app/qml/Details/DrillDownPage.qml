import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models
import Zorv.Lists
import Zorv.Calendar

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The records of one record: the search, the rows (dated ones by day), the count line and "+".
Page {
    id: page
    property alias kind: drill.kind
    property alias ownerUri: drill.ownerUri
    property alias allowAdd: drill.allowAdd
    property string courseUri
    property string taskUri
    property string leftText: "Back"
    readonly property DrillDownListModel model: drill
    readonly property var appWindow: ApplicationWindow.window
    readonly property bool dated: kind === "timeEntries" || kind === "expenses" || kind === "events"
    signal leftClicked()
    signal detailRequested(string uri)
    signal addRequested(string kind, string courseUri)

    title: drill.title
    DrillDownListModel { id: drill }

    header: TopBar {
        title: page.title
        leftText: page.leftText
        canAdd: drill.allowAdd && (page.kind === "timeEntries" || page.kind === "expenses" || page.kind === "tasks")
        onLeftClicked: page.leftClicked()
        onAddClicked: page.add()
    }

    function add() {
        if (DemoMode.interceptChange())
            return;
        if (page.kind === "tasks")
            page.addRequested("task", page.ownerUri);
        else
            page.appWindow.addEntryFor(page.kind === "expenses" ? "Expense" : "TimeEntry", page.courseUri, page.taskUri);
    }

    function choose(index) {
        var uri = drill.uriAt(index);
        if (page.dated)
            page.appWindow.openEntry(uri);
        else
            page.detailRequested(uri);
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SearchField {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 8
            text: drill.searchText
            onSearchChanged: (text) => drill.searchText = text
        }
        ListView {
            id: list
            objectName: "drillRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: drill
            section.property: "section"
            section.delegate: SectionHeader {}
            delegate: page.dated ? entryRow : taggedRow
            ScrollIndicator.vertical: ScrollIndicator {}
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 32
            color: Theme.countLine
            Label {
                objectName: "drillCountLine"
                anchors.centerIn: parent
                text: drill.countText
                color: Theme.secondaryText
            }
        }
    }

    Component {
        id: entryRow
        EntryRow {
            font.pixelSize: 14
            leftPadding: 40
            rightPadding: 10
            onClicked: page.choose(index)
        }
    }
    Component {
        id: taggedRow
        TaggedRow { onClicked: page.choose(index) }
    }

    StackView.onActivating: drill.reload()
}
