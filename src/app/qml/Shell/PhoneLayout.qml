import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists
import Zorv.Calendar
import Zorv.Details

// The narrow window: one tab per screen, in the stored order.
Page {
    id: root
    required property CalendarModel calendar
    required property EntryListModel dayEntries
    required property EntityListModel tasks
    required property EntityListModel courses
    required property EntityListModel tags

    footer: TabBar {
        id: bar
        objectName: "tabBar"
        currentIndex: AppShell.phoneTabIndex
        onCurrentIndexChanged: AppShell.phoneTabIndex = currentIndex
        Repeater {
            model: AppShell.phoneTabs
            TabButton {
                required property var modelData
                text: modelData.title
                icon.name: modelData.icon
                display: AbstractButton.TextUnderIcon
                font.pixelSize: 11
                leftPadding: 2
                rightPadding: 2
                font.capitalization: Font.MixedCase
                Accessible.name: modelData.title
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: bar.currentIndex
        Repeater {
            model: AppShell.phoneTabs
            Loader {
                required property var modelData
                active: StackLayout.index === bar.currentIndex || item !== null
                sourceComponent: {
                    switch (modelData.tag) {
                    case AppShell.Calendar: return calendarPage;
                    case AppShell.Tasks: return tasksPage;
                    case AppShell.Courses: return coursesPage;
                    case AppShell.Tags: return tagsPage;
                    default: return placeholder;
                    }
                }
                Component {
                    id: placeholder
                    PlaceholderPage { title: modelData.title }
                }
            }
        }
    }

    Component {
        id: calendarPage
        CalendarPage { calendar: root.calendar; dayEntries: root.dayEntries }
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
