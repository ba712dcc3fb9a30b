import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorv.Models
import Zorv.Lists
import Zorv.Calendar

// The window. The models live here, so that switching between the narrow and the wide layout
// keeps the selected day, the month, the searches and the sort segments.
ApplicationWindow {
    id: window
    width: 390
    height: 844
    visible: true
    title: "Zorv"

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary

    readonly property bool wide: width >= 600
    readonly property CalendarModel calendar: calendarModel
    readonly property EntryListModel dayEntries: dayEntryModel
    readonly property EntryListModel monthEntries: monthEntryModel
    readonly property EntityListModel tasks: taskList
    readonly property EntityListModel courses: courseList
    readonly property EntityListModel tags: tagList

    CalendarModel { id: calendarModel }
    EntryListModel { id: dayEntryModel; calendar: calendarModel }
    EntryListModel { id: monthEntryModel; calendar: calendarModel; monthMode: true }
    EntityListModel { id: taskList; kind: "tasks" }
    EntityListModel { id: courseList; kind: "courses" }
    EntityListModel { id: tagList; kind: "tags" }

    Loader {
        id: layout
        objectName: "layout"
        anchors.fill: parent
        sourceComponent: window.wide ? tablet : phone
    }
    Component {
        id: phone
        PhoneLayout { calendar: calendarModel; dayEntries: dayEntryModel; tasks: taskList; courses: courseList; tags: tagList }
    }
    Component {
        id: tablet
        TabletLayout { calendar: calendarModel; monthEntries: monthEntryModel; tasks: taskList; courses: courseList; tags: tagList }
    }

    Shortcut {
        sequence: StandardKey.Find
        onActivated: window.showScreen(window.wide ? "search" : "tasks")
    }

    function saveState() {
        AppShell.saveState(wide);
    }

    function phoneTabOf(tag) {
        var list = AppShell.phoneTabs;
        for (var i = 0; i < list.length; ++i)
            if (list[i].tag === tag)
                return i;
        return 0;
    }

    // Puts the window on a named screen, from a clean state (the screenshot walk and the tests).
    function showScreen(name) {
        calendarModel.reloadLocalData();
        monthEntryModel.searchTerm = "";
        taskList.searchText = "";
        courseList.searchText = "";
        taskList.sortIndex = 0;
        courseList.sortIndex = 0;
        var phoneTab = { "calendar": AppShell.Calendar, "next-month": AppShell.Calendar, "tasks": AppShell.Tasks,
                         "tasks-due": AppShell.Tasks, "search-tasks": AppShell.Tasks, "courses": AppShell.Courses,
                         "courses-archived": AppShell.Courses, "tags": AppShell.Tags, "charts": AppShell.Charts,
                         "settings": AppShell.Settings }[name];
        var padTab = { "tasks": 0, "tasks-due": 0, "search-tasks": 0, "courses": 1, "courses-archived": 1, "tags": 2 }[name];
        if (phoneTab !== undefined)
            AppShell.phoneTabIndex = phoneTabOf(phoneTab);
        if (padTab !== undefined)
            AppShell.padTabIndex = padTab;
        if (name === "tasks-due")
            taskList.sortIndex = 1;
        else if (name === "courses-archived")
            courseList.sortIndex = 1;
        else if (name === "search-tasks")
            taskList.searchText = "lab";
        else if (name === "next-month")
            calendarModel.nextMonth();
        else if (name === "search")
            monthEntryModel.searchTerm = "exam";
    }
}
