import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// Pickers opened from the entry editor as a person would: a row tapped, a choice made.
TestCase {
    id: testCase
    name: "EditorPickers"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    function rowValue(win, code) {
        var rows = win.editor.rows;
        for (var i = 0; i < rows.length; ++i)
            if (rows[i].code === code)
                return rows[i].value;
        return undefined;
    }

    function test_choosing_data() {
        return [{ tag: "phone page", width: 390, height: 844 }, { tag: "wide popover", width: 1180, height: 820 }];
    }

    function test_choosing(data) {
        var win = createTemporaryObject(mainWindow, testCase, { width: data.width, height: data.height });
        verify(win);
        win.showScreen("calendar");
        waitForRendering(win.contentItem);
        win.addEntry("TimeEntry");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        compare(win.editor.mode, "add");

        var courseRow = null;
        tryVerify(function() { courseRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Course); return courseRow !== null; });
        mouseClick(courseRow);
        var popup = findChild(win, "pickerPopup");
        tryCompare(popup, "opened", true);
        var rows = null;
        tryVerify(function() { rows = Items.visibleChild(popup.contentItem, "pickerRows"); return rows !== null && rows.count > 1; });
        var first = rows.itemAtIndex(0);
        var name = first.modelData.name;
        mouseClick(first);
        tryCompare(popup, "visible", false);
        compare(rowValue(win, EntryEditorModel.Course), name);

        // The hours page: a start and an end past midnight.
        var hoursRow = null;
        tryVerify(function() { hoursRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Hours); return hoursRow !== null; });
        waitForRendering(sheet.contentItem);
        mouseClick(hoursRow);
        tryCompare(popup, "opened", true);
        var startRow = null;
        tryVerify(function() { startRow = Items.visibleChild(popup.contentItem, "timeRow1"); return startRow !== null; });
        mouseClick(startRow);
        var hoursBox = Items.visibleChild(popup.contentItem, "hoursBox");
        hoursBox.value = 22;
        hoursBox.valueModified();
        mouseClick(Items.visibleChild(popup.contentItem, "timeRow2"));
        hoursBox.value = 1;
        hoursBox.valueModified();
        var minutesBox = Items.visibleChild(popup.contentItem, "minutesBox");
        minutesBox.value = 30;
        minutesBox.valueModified();
        popup.close();
        tryCompare(popup, "visible", false);
        var hours = rowValue(win, EntryEditorModel.Hours);
        verify(hours.indexOf("3:30") === 0, hours);

        mouseClick(findChild(win, "editorRight"));
        compare(win.editor.errorText, "");
        tryCompare(sheet, "opened", false);
    }

    // A long course name, typed as a new course, ends in an ellipsis instead of being cut.
    function test_long_course_name_is_elided() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 390, height: 844 });
        verify(win);
        win.showScreen("calendar");
        waitForRendering(win.contentItem);
        win.addEntry("TimeEntry");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        var courseRow = null;
        tryVerify(function() { courseRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Course); return courseRow !== null; });
        mouseClick(courseRow);
        var popup = findChild(win, "pickerPopup");
        tryCompare(popup, "opened", true);
        var field = null;
        tryVerify(function() { field = Items.visibleChild(popup.contentItem, "pickerNameField"); return field !== null; });
        var name = "Advanced topics in the history of northern European painting and printmaking";
        field.text = name;
        field.accepted();
        tryCompare(popup, "visible", false);
        compare(rowValue(win, EntryEditorModel.Course), name);
        var value = null;
        tryVerify(function() {
            courseRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Course);
            value = courseRow ? Items.visibleChild(courseRow, "rowValue") : null;
            return value !== null && value.text === name;
        });
        tryVerify(function() { return value.truncated; }, 2000, "the name ends in an ellipsis");
        verify(value.x + value.width <= courseRow.width);
        win.editor.cancel();
    }

    function test_date_picker_opens_on_the_entry_day() {
        var win = createTemporaryObject(mainWindow, testCase, { width: 1180, height: 820 });
        verify(win);
        win.showScreen("calendar");
        waitForRendering(win.contentItem);
        win.addEntry("Expense");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        var dateRow = null;
        tryVerify(function() { dateRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Date); return dateRow !== null; });
        mouseClick(dateRow);
        var popup = findChild(win, "pickerPopup");
        tryCompare(popup, "opened", true);
        var text = null;
        tryVerify(function() { text = Items.visibleChild(popup.contentItem, "dateText"); return text !== null; });
        verify(text.text !== "No date" && text.text.length > 0, text.text);
        var grid = Items.visibleChild(popup.contentItem, "dateGrid");
        // Day one of the shown month: the grid's first row may hold the month before.
        grid.clicked(new Date(grid.year, grid.month, 1, 12));
        var key = grid.year + "-" + (grid.month < 9 ? "0" : "") + (grid.month + 1) + "-01";
        compare(win.editor.dayKey(), key);
        mouseClick(Items.visibleChild(popup.contentItem, "pickerDone"));
        tryCompare(popup, "visible", false);
        win.editor.cancel();
    }
}
