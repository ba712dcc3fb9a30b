import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models
import Zorv.Calendar
import Zorv.Details

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The narrow window: one tab per screen, in the stored order.
Page {
    id: root
    required property CalendarModel calendar
    required property EntryListModel dayEntries
    required property EntryListModel monthEntries
    required property EntityListModel tasks
    required property EntityListModel courses
    required property EntityListModel tags
    readonly property var appWindow: ApplicationWindow.window


    footer: TabBar {
        id: bar
        objectName: "tabBar"
        currentIndex: AppShell.phoneTabIndex
        onCurrentIndexChanged: AppShell.phoneTabIndex = currentIndex
        Repeater {
            model: AppShell.phoneTabs
            TabButton {
                id: tabButton
                required property var modelData
                text: modelData.title
                icon.name: modelData.icon
                display: AbstractButton.TextUnderIcon
                font.pixelSize: 11
                leftPadding: 2
                rightPadding: 2
                font.capitalization: Font.MixedCase
                Accessible.name: modelData.title
                // The running clock's badge on the calendar tab; tapping it opens the timer.
                Rectangle {
                    objectName: "clockBadge"
                    visible: tabButton.modelData.tag === AppShell.Calendar && AppShell.clockRunning
                    width: 20
                    height: 20
                    radius: 10
                    color: Theme.red
                    x: parent.width / 2 + 6
                    y: 3
                    Label {
                        anchors.centerIn: parent
                        text: "T"
                        color: Theme.inverseText
                        font.pixelSize: 11
                        font.bold: true
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: "Timer running"
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        onClicked: root.appWindow.openTimer()
                    }
                }
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: bar.currentIndex
        Repeater {
            model: AppShell.phoneTabs
            Loader {
                id: tabLoader
                required property var modelData
                active: StackLayout.index === bar.currentIndex || item !== null
                sourceComponent: {
                    switch (tabLoader.modelData.tag) {
                    case AppShell.Calendar: return calendarPage;
                    case AppShell.Tasks: return tasksPage;
                    case AppShell.Courses: return coursesPage;
                    case AppShell.Tags: return tagsPage;
                    default: return placeholder;
                    }
                }
                Component {
                    id: placeholder
                    PlaceholderPage { title: tabLoader.modelData.title }
                }
            }
        }
    }

    Component {
        id: calendarPage
        CalendarPage { calendar: root.calendar; dayEntries: root.dayEntries; monthEntries: root.monthEntries }
    }
    Component {
        id: tasksPage
        ListStack { listModel: root.tasks; canAdd: true }
    }
    Component {
        id: coursesPage
        ListStack { listModel: root.courses; canAdd: true }
    }
    Component {
        id: tagsPage
        ListStack { listModel: root.tags }
    }
}
