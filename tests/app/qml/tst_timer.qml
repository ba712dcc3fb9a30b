import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// The timer screen, the clock's badge and button, and demo mode's gate, on the seeded store.
TestCase {
    id: testCase
    name: "Timer"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    function openWindow(width, height) {
        var win = createTemporaryObject(mainWindow, testCase, { width: width, height: height });
        verify(win);
        win.showScreen("calendar");
        waitForRendering(win.contentItem);
        return win;
    }

    // Also where it is hidden now.
    function anyChild(item, name) {
        if (item.objectName === name)
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = anyChild(item.children[i], name);
            if (found)
                return found;
        }
        return null;
    }

    // The tool button with that accessible name, visible now.
    function button(item, accessibleName) {
        if (item.visible && item.Accessible && item.Accessible.name === accessibleName && item.hasOwnProperty("checkable"))
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = button(item.children[i], accessibleName);
            if (found)
                return found;
        }
        return null;
    }

    function cleanup() {
        screenTestSupport.setDemoData(false);
        if (AppShell.clockRunning) {
            var win = openWindow(390, 844);
            win.openTimer();
            var timer = findChild(win, "timerSheet").contentItem.children[0].item.timer;
            timer.startStop();
        }
    }

    function test_badge_shows_while_the_clock_runs() {
        var win = openWindow(390, 844);
        var badge = anyChild(win.contentItem, "clockBadge");
        verify(badge);
        verify(!badge.visible);

        win.openTimer();
        var sheet = findChild(win, "timerSheet");
        tryCompare(sheet, "opened", true);
        var startStop = findChild(win, "startStop");
        compare(startStop.text, "Select Course");
        verify(!startStop.enabled);

        var courseRow = findChild(win, "courseRow");
        verify(courseRow.enabled);
        mouseClick(courseRow);
        var pickerPopup = findChild(win, "timerPickerPopup");
        tryCompare(pickerPopup, "opened", true);
        var firstCourse = findChild(pickerPopup.contentItem, "pickerRow0");
        verify(firstCourse);
        mouseClick(firstCourse);
        tryCompare(pickerPopup, "visible", false);
        compare(startStop.text, "Start");
        mouseClick(startStop);
        compare(startStop.text, "Stop");
        verify(!findChild(win, "reset").enabled);
        verify(!courseRow.enabled);
        tryCompare(badge, "visible", true);

        // The running entry chosen in a list opens the timer, not the editor.
        keyClick(Qt.Key_Escape);
        tryCompare(sheet, "visible", false);
        win.openEntry(AppShell.runningEntryUri);
        tryCompare(sheet, "opened", true);
        verify(!findChild(win, "editorSheet").opened);

        // Escape closes the timer; the badge opens it again, still running.
        keyClick(Qt.Key_Escape);
        tryCompare(sheet, "visible", false);
        mouseClick(badge);
        tryCompare(sheet, "opened", true);
        startStop = findChild(win, "startStop");
        compare(startStop.text, "Stop");
        mouseClick(startStop);
        compare(startStop.text, "Start");
        verify(findChild(win, "reset").enabled);
        tryCompare(badge, "visible", false);
    }

    // "Create new" in the course picker names a course that Start creates; a refused Start is an
    // "Error" alert.
    function test_course_picker_creates_a_course_and_refusals_are_alerts() {
        var sizes = [[390, 844], [1180, 820]];
        for (var i = 0; i < sizes.length; ++i) {
            var win = openWindow(sizes[i][0], sizes[i][1]);
            win.openTimer();
            var sheet = findChild(win, "timerSheet");
            tryCompare(sheet, "opened", true);
            var timer = sheet.contentItem.children[0].item.timer;
            timer.reset();
            var name = "Glaciology " + sizes[i][0];
            mouseClick(findChild(win, "courseRow"));
            var pickerPopup = findChild(win, "timerPickerPopup");
            tryCompare(pickerPopup, "opened", true);
            // "Create new" is the last row, below the courses.
            var rows = findChild(pickerPopup.contentItem, "pickerRows");
            rows.positionViewAtEnd();
            var field = null;
            tryVerify(function () { field = Items.visibleChild(rows, "pickerNameField"); return field !== null; });
            mouseClick(field);
            for (var c = 0; c < name.length; ++c)
                keyClick(name[c]);
            keyClick(Qt.Key_Return);
            tryCompare(pickerPopup, "visible", false);
            compare(timer.courseName, name);
            compare(findChild(win, "startStop").text, "Start");
            // The task picker of a course not yet stored offers only "None" and "Create new".
            mouseClick(findChild(win, "taskRow"));
            tryCompare(pickerPopup, "opened", true);
            compare(findChild(pickerPopup.contentItem, "pickerRows").count, 2);
            mouseClick(findChild(win, "timerPickerBack"));
            tryCompare(pickerPopup, "visible", false);

            mouseClick(findChild(win, "startStop"));
            tryCompare(AppShell, "clockRunning", true);
            var entry = AppShell.runningEntryUri;
            verify(entry.length > 0);
            compare(timer.courseName, name);
            mouseClick(findChild(win, "startStop"));
            tryCompare(AppShell, "clockRunning", false);
            // The course is stored: the picker offers it now.
            timer.reset();
            var names = timer.courseChoices().map(function (c) { return c.name; });
            verify(names.indexOf(name) >= 0, names);

            // Stopping an entry approved meanwhile is refused with the validator's reason.
            timer.chooseCourse(timer.courseChoices()[names.indexOf(name)].uri);
            mouseClick(findChild(win, "startStop"));
            tryCompare(AppShell, "clockRunning", true);
            screenTestSupport.approveEntry(AppShell.runningEntryUri);
            mouseClick(findChild(win, "startStop"));
            var alert = findChild(win, "timerErrorAlert");
            tryCompare(alert, "opened", true);
            compare(alert.title, "Error");
            compare(findChild(win, "timerErrors").text, "The entry is approved already.");
            verify(AppShell.clockRunning);
            keyClick(Qt.Key_Return);
            tryCompare(alert, "visible", false);
            screenTestSupport.approveEntry(AppShell.runningEntryUri, 0);
            mouseClick(findChild(win, "startStop"));
            tryCompare(AppShell, "clockRunning", false);
        }
    }

    function test_wide_toolbar_clock_opens_the_timer() {
        var win = openWindow(1180, 820);
        var clock = button(win.contentItem, "Timer");
        verify(clock);
        verify(clock.enabled);
        mouseClick(clock);
        tryCompare(findChild(win, "timerSheet"), "opened", true);
    }

    function test_demo_mode_offers_removal_instead_of_adding() {
        screenTestSupport.setDemoData(true);
        var sizes = [[390, 844], [1180, 820]];
        for (var i = 0; i < sizes.length; ++i) {
            var win = openWindow(sizes[i][0], sizes[i][1]);
            var dialog = findChild(win, "removeDemoDialog");
            mouseClick(button(win.contentItem, "Add"));
            tryCompare(dialog, "opened", true);
            compare(dialog.title, "Start using Zorv");
            compare(dialog.message, "Remove demo data, so you can start entering your own?");
            // "Not yet" leaves everything as it was; no editor or menu opened.
            mouseClick(anyChild(dialog.footer, "alertReject"));
            tryCompare(dialog, "visible", false);
            verify(!findChild(win, "editorSheet").opened);

            // Ctrl+N goes through the same gate.
            win.requestActivate();
            tryCompare(win, "active", true);
            keyClick(Qt.Key_N, Qt.ControlModifier);
            tryCompare(dialog, "opened", true);
            verify(!findChild(win, "editorSheet").opened);
            keyClick(Qt.Key_Escape);
            tryCompare(dialog, "visible", false);
        }

        // The timer's Start and the editor's Edit ask too.
        var phone = openWindow(390, 844);
        phone.showScreen("timer");
        var startStop = findChild(phone, "startStop");
        compare(startStop.text, "Start");
        mouseClick(startStop);
        tryCompare(findChild(phone, "removeDemoDialog"), "opened", true);
        verify(!AppShell.clockRunning);
        keyClick(Qt.Key_Escape);
        phone.showScreen("entry");
        mouseClick(findChild(phone, "editorRight"));
        tryCompare(findChild(phone, "removeDemoDialog"), "opened", true);
        compare(phone.editor.mode, "view");
    }

    // The demo's clock runs from the first start: Stop stops it; only a new Start asks for removal.
    function test_demo_clock_stops_but_no_clock_starts() {
        var win = openWindow(390, 844);
        win.openTimer();
        tryCompare(findChild(win, "timerSheet"), "opened", true);
        // An entry stopped by an earlier test may still be shown.
        if (findChild(win, "reset").enabled)
            mouseClick(findChild(win, "reset"));
        mouseClick(findChild(win, "courseRow"));
        var pickerPopup = findChild(win, "timerPickerPopup");
        tryCompare(pickerPopup, "opened", true);
        mouseClick(findChild(pickerPopup.contentItem, "pickerRow0"));
        tryCompare(pickerPopup, "visible", false);
        var startStop = findChild(win, "startStop");
        mouseClick(startStop);
        verify(AppShell.clockRunning);

        screenTestSupport.setDemoData(true);
        var dialog = findChild(win, "removeDemoDialog");
        compare(startStop.text, "Stop");
        mouseClick(startStop);
        tryCompare(AppShell, "clockRunning", false);
        verify(!dialog.opened);
        compare(startStop.text, "Start");
        mouseClick(startStop);
        tryCompare(dialog, "opened", true);
        verify(!AppShell.clockRunning);
        keyClick(Qt.Key_Escape);
    }

    function test_delete_key_asks_to_delete_the_entry_shown() {
        var win = openWindow(390, 844);
        win.showScreen("entry");
        tryCompare(findChild(win, "editorSheet"), "opened", true);
        var before = win.dayEntries.count;
        keyClick(Qt.Key_Delete);
        var confirm = findChild(win, "confirmDeleteShown");
        tryCompare(confirm, "opened", true);
        compare(confirm.title, "Delete this entry?");
        mouseClick(anyChild(confirm.footer, "alertReject"));
        tryCompare(confirm, "opened", false);
        compare(win.dayEntries.count, before);
        verify(findChild(win, "editorSheet").opened);
    }
}
