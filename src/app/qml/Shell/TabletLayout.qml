import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models
import Zorv.Lists
import Zorv.Calendar

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The wide window: tasks, courses and tags on the left; the calendar over the month's entries on
// the right, under the toolbar.
SplitView {
    id: root
    required property CalendarModel calendar
    required property EntryListModel monthEntries
    required property EntityListModel tasks
    required property EntityListModel courses
    required property EntityListModel tags
    orientation: Qt.Horizontal
    readonly property var appWindow: ApplicationWindow.window


    Page {
        SplitView.preferredWidth: Math.max(300, root.width * 0.32)
        SplitView.minimumWidth: 260
        header: TabBar {
            id: leftBar
            objectName: "leftTabBar"
            currentIndex: AppShell.padTabIndex
            onCurrentIndexChanged: AppShell.padTabIndex = currentIndex
            Material.background: Theme.primary
            Material.foreground: Theme.inverseText
            Material.accent: Theme.inverseText
            TabButton { text: "Tasks"; icon.name: "view-task" }
            TabButton { text: "Courses"; icon.name: "folder" }
            TabButton { text: "Tags"; icon.name: "tag" }
        }
        // A list is made the first time its tab shows.
        StackLayout {
            anchors.fill: parent
            currentIndex: leftBar.currentIndex
            Loader {
                active: leftBar.currentIndex === 0 || item !== null
                sourceComponent: EntityListPage { listModel: root.tasks; showTitleBar: false; onRecordChosen: (uri) => root.appWindow.openDetail("tasks", uri, "") }
            }
            Loader {
                active: leftBar.currentIndex === 1 || item !== null
                sourceComponent: EntityListPage { listModel: root.courses; showTitleBar: false; onRecordChosen: (uri) => root.appWindow.openDetail("courses", uri, "") }
            }
            Loader {
                active: leftBar.currentIndex === 2 || item !== null
                sourceComponent: EntityListPage { listModel: root.tags; showTitleBar: false; onRecordChosen: (uri) => root.appWindow.openDetail("tags", uri, "") }
            }
        }
    }

    Page {
        SplitView.fillWidth: true
        header: TopBar {
            title: root.calendar.monthTitle
            titleSize: Theme.screenTitleSize
            // Shortened rather than drawn over the buttons when the window is narrow.
            titleLabel.objectName: "toolbarMonthTitle"
            // Buttons of screens not built yet stay disabled.
            leading: [
                ToolbarButton { icon.name: "office-chart-bar"; enabled: false; Accessible.name: "Charts" },
                ToolbarButton { icon.name: "settings-configure"; enabled: false; Accessible.name: "Settings" },
                ToolbarButton { icon.name: "state-sync"; enabled: false; Accessible.name: "Sync Errors" },
                ToolbarButton {
                    objectName: "searchButton"
                    icon.name: "edit-find"
                    Accessible.name: "Search"
                    checked: root.monthEntries.searchTerm.length > 0
                    onClicked: searchPopup.open()
                    Connections {
                        target: root.appWindow
                        ignoreUnknownSignals: true
                        function onSearchRequested() { searchPopup.open() }
                    }
                    Popup {
                        id: searchPopup
                        objectName: "searchPopup"
                        focus: true
                        y: parent.height
                        width: 320
                        padding: 12
                        onOpened: searchText.forceActiveFocus()
                        ColumnLayout {
                            anchors.fill: parent
                            TextField {
                                id: searchText
                                objectName: "monthSearchField"
                                placeholderText: "Search "
                                text: root.monthEntries.searchTerm
                                Layout.fillWidth: true
                                onAccepted: { root.monthEntries.searchTerm = text; searchPopup.close(); }
                            }
                            RowLayout {
                                Layout.alignment: Qt.AlignRight
                                Button {
                                    text: "Cancel"
                                    flat: true
                                    onClicked: { searchText.clear(); root.monthEntries.searchTerm = ""; searchPopup.close(); }
                                }
                                Button {
                                    text: "Search"
                                    highlighted: true
                                    onClicked: { root.monthEntries.searchTerm = searchText.text; searchPopup.close(); }
                                }
                            }
                        }
                    }
                },
                ToolbarButton {
                    id: clockButton
                    objectName: "clockButton"
                    icon.name: "chronometer"
                    readonly property bool running: AppShell.clockRunning
                    Accessible.name: running ? "Timer (running)" : "Timer"
                    // While the clock runs the button turns, a step each second.
                    property int step: 0
                    rotation: AppShell.clockRunning ? step * 45 : 0
                    Timer {
                        interval: 1000
                        repeat: true
                        running: AppShell.clockRunning
                        onTriggered: clockButton.step = (clockButton.step + 1) % 8
                        onRunningChanged: clockButton.step = 0
                    }
                    onClicked: root.appWindow.openTimer()
                },
                ToolbarButton { icon.name: "document-export"; enabled: false; Accessible.name: "Export" }
            ]
            ToolbarButton {
                objectName: "createButton"
                icon.name: "list-add"
                Accessible.name: "Add"
                onClicked: if (!DemoMode.interceptChange()) createMenu.open()
                Connections {
                    target: root.appWindow
                    ignoreUnknownSignals: true
                    function onCreateMenuRequested() { createMenu.open() }
                }
                Menu {
                    id: createMenu
                    objectName: "createMenu"
                    y: parent.height
                    // Plain, so that it is drawn by the software renderer too (the pictures).
                    background: Rectangle { implicitWidth: 200; color: Theme.surface; border.color: Theme.divider; radius: Theme.radius }
                    MenuItem { text: "Time"; onTriggered: root.appWindow.addEntry("TimeEntry") }
                    MenuItem { text: "Expense"; onTriggered: root.appWindow.addEntry("Expense") }
                    MenuItem { text: "Event"; onTriggered: root.appWindow.addEntry("LogEvent") }
                    MenuItem { text: "Start Timer"; onTriggered: root.appWindow.openTimer() }
                    MenuSeparator {}
                    MenuItem { text: "Task"; onTriggered: root.appWindow.addRecord("task") }
                    MenuItem { text: "Course"; onTriggered: root.appWindow.addRecord("course") }
                }
            }
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            MonthCalendar {
                calendar: root.calendar
                Layout.fillWidth: true
                Layout.fillHeight: false
                Layout.preferredHeight: parent.height * 0.42
                Layout.margins: 8
            }
            Label {
                objectName: "monthSummary"
                text: root.monthEntries.summaryText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.bold: root.monthEntries.empty
                color: root.monthEntries.empty ? Theme.strongText : Theme.secondaryText
                padding: 8
                Layout.fillWidth: true
            }
            // A month without entries says so once, in the summary above.
            MonthSummary {
                objectName: "monthSummaryChart"
                visible: !root.monthEntries.empty
                entries: root.monthEntries
                Layout.fillWidth: true
                Layout.fillHeight: false
                Layout.preferredHeight: 160
                Layout.leftMargin: 8
                Layout.rightMargin: 8
            }
            MonthEntryList {
                entries: root.monthEntries
                onEntryChosen: (uri) => root.appWindow.openEntry(uri)
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }
}
