import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// A course chosen in the phone's course list opens its screen in the tab; its "Actual time" row
// opens the course's time entries, and Back returns to the course.
TestCase {
    id: testCase
    name: "Details"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    function waitFor(win, name) {
        var found = null;
        tryVerify(function() { found = Items.visibleChild(win.contentItem, name); return found !== null; });
        return found;
    }

    function test_course_then_its_actual_time() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("courses");
        var rows = waitFor(win, "rows");
        tryVerify(function() { return rows.itemAtIndex(0) !== null; });
        var first = rows.itemAtIndex(0);
        var name = first.title;
        mouseClick(first);

        var actual = waitFor(win, "detailRow1001");
        var stack = actual.parent;
        while (stack && !(stack instanceof StackView))
            stack = stack.parent;
        verify(stack);
        tryCompare(stack, "busy", false);
        compare(stack.currentItem.title, name);
        verify(stack.currentItem.model.totals.length >= 2);
        mouseClick(actual);

        tryCompare(stack, "depth", 3);
        tryCompare(stack, "busy", false);
        var drill = stack.currentItem;
        compare(drill.title, "Time");
        verify(drill.model.count > 0);
        var countLine = waitFor(win, "drillCountLine");
        compare(countLine.text, drill.model.count === 1 ? "1 entry" : drill.model.count + " entries");

        mouseClick(waitFor(win, "navLeft"));
        tryCompare(stack, "depth", 2);
        compare(stack.currentItem.title, name);
    }

    function stackOf(item) {
        var stack = item.parent;
        while (stack && !(stack instanceof StackView))
            stack = stack.parent;
        return stack;
    }

    // The phone's "+" on Courses opens the screen in add mode; Save stores the course and returns
    // to the list; the new course's screen then deletes it after the confirmation.
    function test_add_then_delete_a_course() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("courses");
        var count = waitFor(win, "countLine");
        tryCompare(count, "text", "3 entries");
        mouseClick(waitFor(win, "listAdd"));

        var nameField = waitFor(win, "field0");
        var stack = stackOf(nameField);
        tryCompare(stack, "busy", false);
        compare(stack.currentItem.title, "Add Course");
        mouseClick(nameField);
        keyClick(Qt.Key_A);
        keyClick(Qt.Key_B);
        mouseClick(waitFor(win, "navRight"));
        tryCompare(stack, "depth", 1);
        tryCompare(stack, "busy", false);
        tryCompare(count, "text", "4 entries");

        win.courses.searchText = "ab";
        tryCompare(count, "text", "1 entry");
        var rows = waitFor(win, "rows");
        tryVerify(function() { var row = rows.itemAtIndex(0); return row !== null && row.title === "ab"; });
        mouseClick(rows.itemAtIndex(0));
        tryCompare(stack, "depth", 2);
        tryCompare(stack, "busy", false);
        compare(stack.currentItem.title, "ab");
        mouseClick(waitFor(win, "navRight"));
        compare(stack.currentItem.model.mode, "edit");
        mouseClick(waitFor(win, "deleteButton"));
        var confirm = findChild(stack.currentItem, "confirmDelete");
        tryCompare(confirm, "opened", true);
        confirm.accept();
        tryCompare(stack, "depth", 1);
        tryCompare(count, "text", "No entries");
        win.courses.searchText = "";
        tryCompare(count, "text", "3 entries");
    }

    // On a wide window the course opens in a sheet; Report Time opens the entry editor above it,
    // for that course.
    function test_report_time_from_the_sheet() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 1180, height: 820 });
        verify(win);
        win.showScreen("course-detail");
        var sheet = findChild(win, "detailSheet");
        tryCompare(sheet, "opened", true);
        var course = sheet.stack.currentItem.title;
        tryCompare(sheet.stack, "busy", false);
        mouseClick(Items.visibleChild(sheet.stack.currentItem, "reportTime"));
        var editor = findChild(win, "editorSheet");
        tryCompare(editor, "opened", true);
        // Opened later, drawn above.
        var overlay = editor.contentItem.parent.parent;
        var kids = overlay.children;
        var order = [];
        for (var i = 0; i < kids.length; ++i)
            order.push(kids[i] === editor.contentItem.parent ? "editor" : kids[i] === sheet.contentItem.parent ? "sheet" : "");
        verify(order.indexOf("editor") > order.indexOf("sheet"), order.join(","));
        compare(win.editor.mode, "add");
        compare(win.editor.rows[0].value, course);
        mouseClick(findChild(win, "editorLeft"));
        tryCompare(editor, "visible", false);
        verify(sheet.opened);
        mouseClick(Items.visibleChild(sheet.stack.currentItem, "navLeft"));
        tryCompare(sheet, "opened", false);
    }

    Component {
        id: freshDetail
        DetailModel {}
    }

    function rowItemNamed(list, name) {
        for (var i = 0; i < list.count; ++i) {
            var item = list.itemAtIndex(i);
            if (item && item.modelData.name === name)
                return item;
        }
        return null;
    }

    function tagsOf(model) {
        for (var i = 0; i < model.rows.length; ++i)
            if (model.rows[i].label === "Tags")
                return model.rows[i].tags.slice().sort().join(",");
        return "";
    }

    // Tags row of a course's screen: Edit, the row opens the tag picker, two tags checked, Back,
    // Save; the course then carries them as read afresh from the store. The same path unchecks them.
    function test_pick_two_tags_for_a_course() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("courses");
        var rows = waitFor(win, "rows");
        tryVerify(function() { return rows.itemAtIndex(0) !== null; });
        mouseClick(rows.itemAtIndex(0));
        var stack = stackOf(waitFor(win, "detailRow0"));
        tryCompare(stack, "busy", false);
        var page = stack.currentItem;
        var before = tagsOf(page.model);

        var pick = function(names) {
            mouseClick(waitFor(win, "navRight"));
            compare(page.model.mode, "edit");
            // The edit rows are laid out before the click finds the Tags row.
            waitForRendering(page);
            mouseClick(waitFor(win, "detailRow3"));
            var popup = findChild(page, "detailPickerPopup");
            tryCompare(popup, "opened", true);
            var list = findChild(popup.contentItem, "pickerRows");
            for (var i = 0; i < names.length; ++i) {
                var row = null;
                tryVerify(function() { row = rowItemNamed(list, names[i]); return row !== null; });
                mouseClick(row);
            }
            mouseClick(findChild(popup.contentItem, "detailPickerBack"));
            tryCompare(popup, "visible", false);
            mouseClick(waitFor(win, "navRight"));
            compare(page.model.errorText, "");
            tryCompare(page.model, "mode", "view");
        };
        pick(["lab", "group work"]);
        var fresh = createTemporaryObject(freshDetail, testCase, { uri: page.model.uri });
        compare(tagsOf(fresh), (before.length ? before.split(",") : []).concat(["group work", "lab"]).sort().join(","));
        compare(tagsOf(page.model), tagsOf(fresh));

        pick(["lab", "group work"]);
        fresh.reload();
        compare(tagsOf(fresh), before);
    }

    // Cancel on a new course asks only once something was typed; Keep Editing stays, Discard
    // leaves without storing.
    function test_cancel_a_new_course_asks_first() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("courses");
        var count = waitFor(win, "countLine");
        tryVerify(function() { return count.text.length > 0; });
        var entries = count.text;
        mouseClick(waitFor(win, "listAdd"));
        var nameField = waitFor(win, "field0");
        var stack = stackOf(nameField);
        tryCompare(stack, "busy", false);
        var page = stack.currentItem;
        var confirm = findChild(page, "confirmDiscard");

        mouseClick(nameField);
        keyClick(Qt.Key_Z);
        mouseClick(waitFor(win, "navLeft"));
        tryCompare(confirm, "opened", true);
        mouseClick(findChild(confirm, "keepEditing"));
        tryCompare(confirm, "visible", false);
        compare(page.model.mode, "add");

        // Escape asks the same.
        keyClick(Qt.Key_Escape);
        tryCompare(confirm, "opened", true);
        mouseClick(findChild(confirm, "discardChanges"));
        tryCompare(stack, "depth", 1);
        compare(count.text, entries);

        // Untouched, Cancel leaves at once.
        tryCompare(stack, "busy", false);
        mouseClick(waitFor(win, "listAdd"));
        tryCompare(stack, "depth", 2);
        tryCompare(stack, "busy", false);
        mouseClick(waitFor(win, "navLeft"));
        tryCompare(stack, "depth", 1);
    }

    // On a wide window Start Timer closes the course's sheet and opens the timer on that course,
    // without starting the clock; Export waits for its screen; the chart sits below.
    function test_start_timer_from_the_sheet() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 1180, height: 820 });
        verify(win);
        win.showScreen("course-detail");
        var sheet = findChild(win, "detailSheet");
        tryCompare(sheet, "opened", true);
        tryCompare(sheet.stack, "busy", false);
        var page = sheet.stack.currentItem;
        var course = page.title;
        verify(Items.visibleChild(page, "entityChart"));
        var exportButton = Items.visibleChild(page, "exportButton");
        verify(exportButton);
        verify(!exportButton.enabled);
        mouseClick(Items.visibleChild(page, "startTimer"));
        tryCompare(sheet, "opened", false);
        var timerSheet = findChild(win, "timerSheet");
        tryCompare(timerSheet, "opened", true);
        var timerPage = timerSheet.contentItem.children[0].item;
        if (!timerPage.timer.running) {
            compare(timerPage.timer.courseName, course);
            compare(timerPage.timer.taskName, "");
            // The clock's draft is shared: later screens start from an empty one.
            verify(timerPage.timer.reset());
        }
        mouseClick(findChild(timerSheet.contentItem, "timerDone"));
        tryCompare(timerSheet, "opened", false);
    }

    function rowOf(model, label) {
        for (var i = 0; i < model.rows.length; ++i)
            if (model.rows[i].label === label)
                return model.rows[i];
        return null;
    }

    // A task's due date on a phone: the row opens the date picker, a day is chosen and handed over
    // when Back closes it; Clear takes it away again the same way. Nothing is stored on Cancel.
    function test_due_date_from_its_picker() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("task-edit");
        var field = waitFor(win, "field1");
        var stack = stackOf(field);
        tryCompare(stack, "busy", false);
        var page = stack.currentItem;
        compare(page.model.mode, "edit");
        var before = rowOf(page.model, "Due date").editText;
        waitForRendering(page);
        mouseClick(waitFor(win, "detailRow3"));
        var popup = findChild(page, "detailPickerPopup");
        tryCompare(popup, "opened", true);
        var grid = findChild(popup.contentItem, "dateGrid");
        verify(grid);
        waitForRendering(grid);
        // The third row of the month's grid holds days of the month shown.
        mouseClick(grid, grid.width * 3.5 / 7, grid.height * 2.5 / 6);
        compare(rowOf(page.model, "Due date").editText, before);
        mouseClick(findChild(popup.contentItem, "detailPickerBack"));
        tryCompare(popup, "visible", false);
        var picked = rowOf(page.model, "Due date").editText;
        verify(/^\d{4}-\d{2}-\d{2}$/.test(picked), picked);
        verify(picked !== before);
        verify(page.model.hasChanges());

        waitForRendering(page);
        mouseClick(waitFor(win, "detailRow3"));
        compare(page.pickerKind, "date");
        tryCompare(popup, "opened", true);
        var clear = null;
        tryVerify(function() { clear = findChild(popup.contentItem, "clearDate"); return clear !== null; });
        mouseClick(clear);
        mouseClick(findChild(popup.contentItem, "detailPickerBack"));
        tryCompare(popup, "visible", false);
        compare(rowOf(page.model, "Due date").editText, "");

        mouseClick(waitFor(win, "navLeft"));
        var confirm = findChild(page, "confirmDiscard");
        if (before.length > 0) {
            tryCompare(confirm, "opened", true);
            mouseClick(findChild(confirm, "discardChanges"));
        }
        tryCompare(page.model, "mode", "view");
        compare(rowOf(page.model, "Due date") ? rowOf(page.model, "Due date").editText : "", "");
    }

    // Planned effort that cannot be read stays in its field with what to type under it; Save says
    // so once, and the typed text is still there to be corrected.
    function test_unreadable_effort_stays_in_its_field() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("task-edit");
        var field = waitFor(win, "field4");
        var stack = stackOf(field);
        tryCompare(stack, "busy", false);
        var page = stack.currentItem;
        waitForRendering(page);
        mouseClick(field);
        tryCompare(field, "activeFocus", true);
        field.selectAll();
        keyClick(Qt.Key_Backspace);
        for (var i = 0; i < 5; ++i)
            keyClick("abc!!"[i]);
        keyClick(Qt.Key_Tab);
        tryVerify(function() { return rowOf(page.model, "Planned effort").error === "Enter hours as 1:30 or 1.5."; });
        compare(waitFor(win, "fieldError4").text, "Enter hours as 1:30 or 1.5.");
        compare(waitFor(win, "field4").text, "abc!!");

        var dialog = findChild(page, "errorDialog");
        mouseClick(waitFor(win, "navRight"));
        tryCompare(dialog, "opened", true);
        compare(page.model.mode, "edit");
        verify(page.model.errorText.indexOf("Planned effort: ") === 0, page.model.errorText);
        dialog.accept();
        tryCompare(dialog, "visible", false);
        page.model.setPercentage(20);
        wait(50);
        verify(!dialog.opened);
        compare(waitFor(win, "field4").text, "abc!!");

        verify(page.model.setText(4, "1:30"));
        compare(rowOf(page.model, "Planned effort").error, "");
        page.model.cancel();
        tryCompare(page.model, "mode", "view");
    }

    // The phone's "+" on Tasks: the Course row opens the course picker, a new name typed there
    // closes it with that course chosen; Save stores the task and the new course with it.
    function test_new_task_in_a_course_typed_in_its_picker() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("tasks");
        var count = waitFor(win, "countLine");
        tryVerify(function() { return count.text.length > 0; });
        var tasksBefore = count.text;
        mouseClick(waitFor(win, "listAdd"));
        var nameField = waitFor(win, "field1");
        var stack = stackOf(nameField);
        tryCompare(stack, "busy", false);
        var page = stack.currentItem;
        compare(page.title, "Add Task");
        waitForRendering(page);
        mouseClick(waitFor(win, "detailRow0"));
        var popup = findChild(page, "detailPickerPopup");
        tryCompare(popup, "opened", true);
        var typed = null;
        tryVerify(function() { typed = Items.visibleChild(popup.contentItem, "pickerNameField"); return typed !== null; });
        waitForRendering(popup.contentItem);
        mouseClick(typed);
        verify(typed.activeFocus);
        typeText("Geometry");
        keyClick(Qt.Key_Return);
        tryCompare(popup, "visible", false);
        compare(rowOf(page.model, "Course").value, "Geometry");

        // The rows are made anew with the course chosen.
        waitForRendering(page);
        nameField = waitFor(win, "field1");
        mouseClick(nameField);
        typeText("Zeta proofs");
        mouseClick(waitFor(win, "navRight"));
        compare(page.model.errorText, "");
        tryCompare(stack, "depth", 1);
        tryVerify(function() { return count.text !== tasksBefore; });
        win.tasks.searchText = "zeta";
        tryCompare(win.tasks, "count", 1);
        var task = createTemporaryObject(freshDetail, testCase, { uri: win.tasks.uriAt(0) });
        compare(rowOf(task, "Course").value, "Geometry");
        win.courses.searchText = "geometry";
        tryCompare(win.courses, "count", 1);
        var course = createTemporaryObject(freshDetail, testCase, { uri: win.courses.uriAt(0) });
        compare(course.title, "Geometry");

        // The screens after this one see the seeded records only.
        verify(task.deleteRecord());
        verify(course.deleteRecord());
        win.tasks.searchText = "";
        win.courses.searchText = "";
    }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i]);
    }

    // A course edited in the sheet, its changes cancelled and the sheet closed: narrowing the
    // window to a phone's afterwards lays out no screen left behind in the closed sheet (it crashed).
    function test_narrowing_after_the_sheet_closed() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 1180, height: 820 });
        verify(win);
        win.showScreen("course-detail");
        var sheet = findChild(win, "detailSheet");
        tryCompare(sheet, "opened", true);
        tryCompare(sheet.stack, "busy", false);
        var model = sheet.stack.currentItem.model;
        verify(model.beginEdit());
        model.setText(1, "ART-1");
        waitForRendering(sheet.contentItem);
        model.cancel();
        sheet.close();
        tryCompare(sheet, "visible", false);
        win.width = 390;
        waitForRendering(win.contentItem);
        win.width = 1180;
        waitForRendering(win.contentItem);
        compare(sheet.stack.depth, 0);
        win.showScreen("course-detail");
        tryCompare(sheet, "opened", true);
        compare(sheet.stack.depth, 1);
    }
}
