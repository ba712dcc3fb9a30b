import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorv.Models
import Zorv.Lists
import Zorv.Calendar
import Zorv.Editors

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
    readonly property EntryEditorModel editor: editorModel

    CalendarModel { id: calendarModel }
    EntryListModel { id: dayEntryModel; calendar: calendarModel }
    EntryListModel { id: monthEntryModel; calendar: calendarModel; monthMode: true }
    EntityListModel { id: taskList; kind: "tasks" }
    EntityListModel { id: courseList; kind: "courses" }
    EntityListModel { id: tagList; kind: "tags" }
    EntryEditorModel { id: editorModel; wide: window.wide }

    Connections {
        target: AppShell
        function onLocalDataReloaded() {
            calendarModel.reloadLocalData()
            taskList.reloadLocalData()
            courseList.reloadLocalData()
            tagList.reloadLocalData()
        }
    }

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

    // The entry editor: the whole window on a phone, a centred sheet on a wider window.
    Popup {
        id: editorSheet
        objectName: "editorSheet"
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        Overlay.modal: Rectangle { color: "#66000000" }
        padding: 0
        anchors.centerIn: Overlay.overlay
        width: window.wide ? Math.min(560, window.width - 80) : window.width
        height: window.wide ? Math.min(720, window.height - 60) : window.height
        EntryEditor {
            id: entryEditor
            anchors.fill: parent
            editor: editorModel
            onCloseRequested: editorSheet.close()
        }
    }

    function openEntry(uri) {
        if (editorModel.openRecord(uri))
            editorSheet.open();
    }

    function addEntry(entity) {
        if (editorModel.startAdd(entity, calendarModel.selectedKey))
            editorSheet.open();
    }

    Shortcut {
        sequence: StandardKey.New
        onActivated: window.addEntry("TimeEntry")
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
        editorSheet.close();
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
        else if (name === "entry")
            openEntry(dayEntryModel.uriAt(1));
        else if (name === "entry-edit") {
            openEntry(dayEntryModel.uriAt(3));
            editorModel.beginEdit();
        } else if (name === "add-time")
            addEntry("TimeEntry");
        else if (name === "entry-course-picker" || name === "entry-hours") {
            addEntry("TimeEntry");
            entryEditor.openPickerFor(name === "entry-hours" ? EntryEditorModel.Hours : EntryEditorModel.Course);
        } else if (name === "entry-tags") {
            openEntry(dayEntryModel.uriAt(3));
            editorModel.beginEdit();
            entryEditor.openPickerFor(EntryEditorModel.Tags);
        }
    }
}
