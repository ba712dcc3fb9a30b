import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// Values typed into the entry editor as a person would: what cannot be read stays in its field
// with a message under it; a refused Save shows its alert once, not again after a picker.
TestCase {
    id: testCase
    name: "EditorValues"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    function rowOf(win, code) {
        var rows = win.editor.rows;
        for (var i = 0; i < rows.length; ++i)
            if (rows[i].code === code)
                return rows[i];
        return undefined;
    }

    // Clicks into the field, replaces its text by typing, and leaves it with Tab.
    function type(sheet, code, text) {
        var field = null;
        tryVerify(function() { field = Items.visibleChild(sheet.contentItem, "field" + code); return field !== null; });
        mouseClick(field);
        tryCompare(field, "activeFocus", true);
        field.selectAll();
        keyClick(Qt.Key_Backspace);
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i]);
        keyClick(Qt.Key_Tab);
        return field;
    }

    function test_values_data() {
        return [{ tag: "phone", width: 390, height: 844 }, { tag: "desktop", width: 1180, height: 820 }];
    }

    function test_values(data) {
        var win = createTemporaryObject(mainWindow, testCase, { width: data.width, height: data.height });
        verify(win);
        win.showScreen("calendar");
        waitForRendering(win.contentItem);
        win.addEntry("Expense");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        waitForRendering(sheet.contentItem);

        // Nonsense stays where it was typed, with what to type under it; the copy keeps nothing of it.
        var amountBefore = rowOf(win, EntryEditorModel.Amount).value;
        var field = type(sheet, EntryEditorModel.Amount, "abc!!");
        tryVerify(function() { return rowOf(win, EntryEditorModel.Amount).error === "Enter an amount such as $1,234.56."; }, 5000, "Enter an amount such as $1,234.56.");
        var message = null;
        tryVerify(function() { message = Items.visibleChild(sheet.contentItem, "fieldError" + EntryEditorModel.Amount); return message !== null; });
        compare(message.text, "Enter an amount such as $1,234.56.");
        field = Items.visibleChild(sheet.contentItem, "field" + EntryEditorModel.Amount);
        compare(field.text, "abc!!");
        compare(rowOf(win, EntryEditorModel.Amount).value, amountBefore);

        // A grouped figure is read whole, and the message goes.
        type(sheet, EntryEditorModel.Amount, "1,234.56");
        tryVerify(function() { return rowOf(win, EntryEditorModel.Amount).value === "$1,234.56"; }, 5000, "$1,234.56");
        compare(rowOf(win, EntryEditorModel.Amount).error, "");
        tryVerify(function() { return Items.visibleChild(sheet.contentItem, "fieldError" + EntryEditorModel.Amount) === null; });

        // The tax rate is typed on both sizes.
        type(sheet, EntryEditorModel.TaxRate, "10%");
        tryVerify(function() { return rowOf(win, EntryEditorModel.Amount).value === "$1,358.02"; }, 5000, "$1,358.02");
        compare(rowOf(win, EntryEditorModel.PreTaxAmount).value, "$1,234.56");

        // Save without a course: one alert, in people's words.
        win.editor.choose(EntryEditorModel.Course, "");
        mouseClick(findChild(win, "editorRight"));
        var alert = findChild(win, "errorAlert");
        tryCompare(alert, "opened", true);
        compare(findChild(win, "editorErrors").text, "Choose a course.");
        alert.accept();
        tryCompare(alert, "visible", false);

        // Back from the course picker with a course: the alert does not return.
        var courseRow = null;
        tryVerify(function() { courseRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Course); return courseRow !== null; });
        mouseClick(courseRow);
        var popup = findChild(win, "pickerPopup");
        tryCompare(popup, "opened", true);
        var rows = null;
        tryVerify(function() { rows = Items.visibleChild(popup.contentItem, "pickerRows"); return rows !== null && rows.count > 1; });
        mouseClick(rows.itemAtIndex(0));
        tryCompare(popup, "visible", false);
        wait(50);
        verify(!alert.opened);
        compare(win.editor.errorText, "");
        win.editor.cancel();
    }
}
