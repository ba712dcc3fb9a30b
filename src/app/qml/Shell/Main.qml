import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorv.Components
import Zorv.Models
import Zorv.Editors
import Zorv.Timer
import Zorv.Details
import "popups.js" as Popups

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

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

    readonly property bool wide: width >= Theme.wideWidth
    readonly property CalendarModel calendar: calendarModel
    readonly property EntryListModel dayEntries: dayEntryModel
    readonly property EntryListModel monthEntries: monthEntryModel
    readonly property EntityListModel tasks: taskList
    readonly property EntityListModel courses: courseList
    readonly property EntityListModel tags: tagList
    readonly property EntryEditorModel editor: editorModel
    // Null until the editor sheet has been made (it opens with it).
    readonly property EntryEditor entryEditor: editorView.item as EntryEditor
    readonly property TimerPage timerPage: timerLoader.item as TimerPage
    // The calendar's "+" menu opens (the screenshot walk).
    signal createMenuRequested()

    CalendarModel { id: calendarModel }
    EntryListModel { id: dayEntryModel; calendar: calendarModel }
    EntryListModel { id: monthEntryModel; calendar: calendarModel; monthMode: true }
    EntityListModel { id: taskList; kind: "tasks" }
    EntityListModel { id: courseList; kind: "courses" }
    EntityListModel { id: tagList; kind: "tags" }
    EntryEditorModel { id: editorModel; wide: window.wide }

    // The loaded layout follows `wide` only once the outgoing one has closed its popups, so that
    // none is destroyed open; the binding serves the first load and is dropped then.
    property bool layoutWide: wide
    onWideChanged: {
        if (layout.item)
            Popups.closeAll(layout.item);
        // The editor stays open, but its picker was placed for the other layout (a page on a
        // phone, a popover on a wide window): it closes, handing over its value as on Done.
        if (entryEditor)
            entryEditor.closePicker();
        layoutWide = wide;
    }
    Loader {
        id: layout
        objectName: "layout"
        anchors.fill: parent
        sourceComponent: window.layoutWide ? tablet : phone
        Component.onCompleted: window.layoutWide = window.wide
    }
    Component {
        id: phone
        PhoneLayout { calendar: calendarModel; dayEntries: dayEntryModel; monthEntries: monthEntryModel; tasks: taskList; courses: courseList; tags: tagList }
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
        Overlay.modal: Rectangle { color: Theme.scrim }
        padding: 0
        anchors.centerIn: Overlay.overlay
        width: window.wide ? Math.min(560, window.width - 80) : window.width
        height: window.wide ? Math.min(720, window.height - 60) : window.height
        // An entry opening before the background finished the editor waits for it.
        onAboutToShow: {
            editorView.asynchronous = false;
            editorView.active = true;
        }
        onOpened: if (window.entryEditor && !window.entryEditor.activeFocus) window.entryEditor.forceActiveFocus()
        onAboutToHide: window.entryEditor.closePicker()
        // Made in the background once the first frame is out: the window's start does not wait
        // for it.
        Loader {
            id: editorView
            anchors.fill: parent
            active: false
            asynchronous: true
            // The keys reach the editor (Escape, Save) from the moment it shows.
            focus: true
            sourceComponent: EntryEditor {
                editor: editorModel
                onCloseRequested: editorSheet.close()
                // Over the entry, in a sheet of its own: closing it comes back to the entry.
                onDetailRequested: (kind, uri) => detailSheet.showRecord(uri)
            }
        }
        Connections {
            target: window
            enabled: !editorView.active
            function onFrameSwapped() { editorView.active = true }
        }
        // Delete in view mode asks to delete the entry shown (inside the sheet: a modal sheet
        // blocks the window's shortcuts).
        Shortcut {
            sequences: [StandardKey.Delete]
            enabled: editorSheet.opened && editorModel.mode === "view"
            onActivated: if (editorModel.deleteRefusal() === "") confirmDeleteShown.open()
        }
    }

    // A course's, task's or tag's screen: in the phone tab's stack, or a sheet on a wide window;
    // drill "time" goes on to its time entries.
    signal phoneDetailRequested(string kind, string uri, string drill)
    DetailSheet { id: detailSheet }

    function openDetail(kind, uri, drill) {
        if (!wide) {
            phoneDetailRequested(kind, uri, drill || "");
            return;
        }
        detailSheet.showRecord(uri);
        var page = detailSheet.stack.currentItem as DetailPage;
        if (drill === "time")
            page.chooseTotal(DetailModel.ActualTime);
        else if (drill === "edit")
            page.model.beginEdit();
        else if (drill && drill.indexOf("shot:") === 0)
            page.showForPicture(drill.substring(5));
    }

    // A new course or task in the sheet (the phone adds them from its lists' "+").
    function addRecord(kind) {
        detailSheet.addRecord(kind);
    }

    function addEntryFor(entity, courseUri, taskUri) {
        if (editorModel.startAdd(entity, calendarModel.selectedKey, courseUri, taskUri))
            editorSheet.open();
    }

    function openEntry(uri) {
        if (uri.length > 0 && uri === AppShell.runningEntryUri) {
            openTimer();
            return;
        }
        if (editorModel.openRecord(uri))
            editorSheet.open();
    }

    function addEntry(entity) {
        if (DemoMode.interceptChange())
            return;
        if (editorModel.startAdd(entity, calendarModel.selectedKey))
            editorSheet.open();
    }

    Shortcut {
        sequence: StandardKey.New
        onActivated: window.addEntry("TimeEntry")
    }

    // Ctrl+F searches the month's entries in either layout.
    signal searchRequested()
    Shortcut {
        sequences: [StandardKey.Find]
        onActivated: window.searchRequested()
    }

    // The timer: the whole window on a phone, a sheet on a wider window. Its model lives only
    // while it is open, so that no second ticks wake the program otherwise.
    Popup {
        id: timerSheet
        objectName: "timerSheet"
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Theme.scrim }
        padding: 0
        anchors.centerIn: Overlay.overlay
        width: window.wide ? Math.min(450, window.width - 80) : window.width
        height: window.wide ? Math.min(420, window.height - 60) : window.height
        Loader {
            id: timerLoader
            anchors.fill: parent
            active: timerSheet.visible
            sourceComponent: TimerPage { onCloseRequested: timerSheet.close() }
        }
    }

    // Course and task preset a new entry; both empty keeps what the timer shows.
    function openTimer(courseUri, taskUri) {
        editorSheet.close();
        timerSheet.open();
        if (courseUri)
            timerPage.timer.preset(courseUri, taskUri || "");
    }

    ShellDialogs {
        id: dialogs
        onCloseScreensRequested: {
            editorSheet.close();
            timerSheet.close();
        }
    }

    Alert {
        id: confirmDeleteShown
        objectName: "confirmDeleteShown"
        title: "Delete this entry?"
        acceptText: "Delete"
        rejectText: "Cancel"
        onAccepted: if (editorModel.deleteEntry()) editorSheet.close()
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

    // The day list's entry at a row, passing over the one a clock left running by an earlier
    // screen of the walk (that one opens the timer).
    function walkEntryUri(row) {
        var uri = dayEntryModel.uriAt(row);
        if (uri === AppShell.runningEntryUri)
            uri = dayEntryModel.uriAt(row + 1);
        return uri;
    }

    // Puts the window on a named screen, from a clean state (the screenshot walk and the tests).
    function showScreen(name) {
        if (layout.item)
            Popups.closeAll(layout.item);
        editorSheet.close();
        timerSheet.close();
        dialogs.removeDemo.close();
        detailSheet.close();
        calendarModel.reloadLocalData();
        monthEntryModel.searchTerm = "";
        taskList.searchText = "";
        courseList.searchText = "";
        taskList.sortIndex = 0;
        courseList.sortIndex = 0;
        var phoneTab = { "calendar": AppShell.Calendar, "next-month": AppShell.Calendar, "tasks": AppShell.Tasks,
                         "tasks-due": AppShell.Tasks, "search-tasks": AppShell.Tasks, "courses": AppShell.Courses,
                         "courses-archived": AppShell.Courses, "tags": AppShell.Tags, "charts": AppShell.Charts,
                         "settings": AppShell.Settings, "course-detail": AppShell.Courses, "task-detail": AppShell.Tasks,
                         "tag-detail": AppShell.Tags, "course-time": AppShell.Courses, "task-edit": AppShell.Tasks,
                         "create-menu": AppShell.Calendar }[name];
        var padTab = { "tasks": 0, "tasks-due": 0, "search-tasks": 0, "courses": 1, "courses-archived": 1, "tags": 2,
                       "course-detail": 1, "task-detail": 0, "tag-detail": 2, "course-time": 1, "task-edit": 0 }[name];
        // The detail screens' pictures: a screen of the first course or task in a given state.
        var detailShot = { "course-tags-picker": ["courses", "tags"], "course-detail-footer": ["courses", "footer"],
                           "course-discard": ["courses", "discard"], "task-due-picker": ["tasks", "due"] }[name];
        if (detailShot !== undefined) {
            phoneTab = detailShot[0] === "courses" ? AppShell.Courses : AppShell.Tasks;
            padTab = detailShot[0] === "courses" ? 1 : 0;
        }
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
            openEntry(walkEntryUri(1));
        else if (name === "entry-edit") {
            openEntry(walkEntryUri(3));
            editorModel.beginEdit();
        } else if (name === "add-time")
            addEntry("TimeEntry");
        else if (name === "entry-course-picker" || name === "entry-hours") {
            addEntry("TimeEntry");
            entryEditor.openPickerFor(name === "entry-hours" ? EntryEditorModel.Hours : EntryEditorModel.Course);
        } else if (name === "entry-tags") {
            openEntry(walkEntryUri(3));
            editorModel.beginEdit();
            entryEditor.openPickerFor(EntryEditorModel.Tags);
        }
        else if (name === "month-chart")
            calendarModel.selectDay(calendarModel.year, calendarModel.month, 1);
        else if (name === "create-menu")
            createMenuRequested();
        else if (name === "course-detail" || name === "course-time")
            openDetail("courses", courseList.uriAt(0), name === "course-time" ? "time" : "");
        else if (name === "task-detail" || name === "task-edit")
            openDetail("tasks", taskList.uriAt(0), name === "task-edit" ? "edit" : "");
        else if (name === "tag-detail")
            openDetail("tags", tagList.uriAt(0), "");
        else if (name === "timer" || name === "timer-running")
            showTimerScreen(name === "timer-running");
        else if (name === "timer-create-course") {
            showTimerScreen(false);
            timerPage.timer.reset();
            timerPage.openPickerWithNewName(PickerModel.Course, "Glaciology");
        } else if (name === "expense-photo-viewer") {
            addEntry("Expense");
            editorModel.setPhoto(":/zorv.svg");
            entryEditor.openPhotoViewer();
        }
        else if (name === "demo-remove") {
            AppShell.phoneTabIndex = phoneTabOf(AppShell.Calendar);
            dialogs.removeDemo.open();
        }
        if (detailShot !== undefined)
            openDetail(detailShot[0], (detailShot[0] === "courses" ? courseList : taskList).uriAt(0), "shot:" + detailShot[1]);
    }

    // A new entry in the first course (after stopping a clock left running), or that one running.
    function showTimerScreen(running) {
        openTimer();
        var timer = timerPage.timer;
        if (timer.running && !running)
            timer.startStop();
        if (!timer.running) {
            timer.reset();
            var courses = timer.courseChoices();
            if (courses.length > 0)
                timer.preset(courses[0].uri, "");
            var tasks = timer.taskChoices();
            if (tasks.length > 1)
                timer.chooseTask(tasks[1].uri);
            timer.description = "Reading for the midterm";
            if (running)
                timer.startStop();
        }
    }
}
