import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// Switching between the narrow and the wide layout while one of the outgoing layout's popups is
// open. Today is pinned to Wednesday 13 March 2024; the scratch store has entries on the working
// days of March up to the 16th.
TestCase {
    id: testCase
    name: "ShellLayouts"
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

    // A popup declared or loaded under an item (findChild does not reach into the phone's tab
    // pages).
    function findPopup(item, name) {
        var lists = [item.resources || [], item.children || [], item.hasOwnProperty("sourceComponent") && item.item ? [item.item] : []];
        for (var l = 0; l < lists.length; ++l)
            for (var i = 0; i < lists[l].length; ++i) {
                var o = lists[l][i];
                if (o.objectName === name && o.hasOwnProperty("opened"))
                    return o;
                var found = findPopup(o, name);
                if (found)
                    return found;
            }
        return null;
    }

    // The popups open over the window: their items are the overlay's children.
    function openPopupCount(win) {
        var n = 0;
        var kids = win.Overlay.overlay.children;
        for (var i = 0; i < kids.length; ++i)
            if (kids[i].visible && kids[i].hasOwnProperty("contentItem"))
                ++n;
        return n;
    }

    // Opens what a row names; returns the popup that must be open, or null.
    function openOn(win, what) {
        if (what === "hoursPicker") {
            // The entry editor closed while its hours picker was open: the picker hands its
            // value over as the editor goes, changing the editor's rows while it is hidden.
            win.showScreen("entry-hours");
            var picker = findChild(win, "pickerPopup");
            tryCompare(picker, "opened", true);
            var sheet = findChild(win, "editorSheet");
            sheet.close();
            tryCompare(sheet, "visible", false);
            tryCompare(picker, "visible", false);
            return null;
        }
        var button = { "addSheet": "addButton", "createMenu": "createButton", "searchPopup": "searchButton" }[what];
        mouseClick(Items.visibleChild(win.contentItem, button));
        var popup = null;
        tryVerify(function() { popup = findPopup(win.contentItem, what); return popup !== null && popup.opened; });
        return popup;
    }

    // Nothing of the outgoing layout stays open or breaks, and the screen state stays.
    function test_resizing_with_a_popup_open_data() {
        return [
            { tag: "phone add sheet to wide", from: 390, to: 1180, open: "addSheet" },
            { tag: "phone editor closed from its hours picker, to wide", from: 390, to: 1180, open: "hoursPicker" },
            { tag: "phone editor closed from its hours picker, still narrow", from: 390, to: 500, open: "hoursPicker" },
            { tag: "tablet create menu to narrow", from: 1180, to: 390, open: "createMenu" },
            { tag: "tablet search to narrow", from: 1180, to: 390, open: "searchPopup" },
            { tag: "tablet editor closed from its hours picker, to narrow", from: 1180, to: 390, open: "hoursPicker" },
        ];
    }
    function test_resizing_with_a_popup_open(data) {
        var win = openWindow(data.from, 844);
        var popup = openOn(win, data.open);
        win.calendar.selectDay(2024, 3, 5);
        if (popup)
            verify(openPopupCount(win) > 0);

        // Both sides at once, as a window manager resizes.
        win.setGeometry(win.x, win.y, data.to, 820);
        var layoutBar = function(width) { return width < 600 ? "tabBar" : "leftTabBar"; };
        tryVerify(function() { return Items.visibleChild(win.contentItem, layoutBar(data.to)) !== null; });
        // Long enough for closing transitions to run to their end.
        wait(400);
        waitForRendering(win.contentItem);
        compare(openPopupCount(win), 0);
        compare(win.calendar.selectedKey, "2024-03-05");

        // And back, with nothing open.
        win.setGeometry(win.x, win.y, data.from, 844);
        tryVerify(function() { return Items.visibleChild(win.contentItem, layoutBar(data.from)) !== null; });
        waitForRendering(win.contentItem);
        compare(win.calendar.selectedKey, "2024-03-05");
    }

    // Each screen the window is put on starts from a clean state: no popup of the layout stays
    // over it.
    function test_showing_a_screen_closes_the_layouts_popups_data() {
        return [
            { tag: "phone add sheet", width: 390, open: "addSheet", screen: "tasks" },
            { tag: "tablet create menu", width: 1180, open: "createMenu", screen: "entry-course-picker" },
            { tag: "tablet search", width: 1180, open: "searchPopup", screen: "calendar" },
        ];
    }
    function test_showing_a_screen_closes_the_layouts_popups(data) {
        var win = openWindow(data.width, 820);
        var popup = openOn(win, data.open);
        win.showScreen(data.screen);
        tryCompare(popup, "visible", false);
        if (data.screen === "entry-course-picker")
            tryCompare(findChild(win, "pickerPopup"), "opened", true);
    }

    // The entry editor stays open across the switch with what was typed; its picker, placed for
    // the other layout, closes and hands over its value.
    function test_editor_with_a_picker_open_while_the_layout_switches_data() {
        return [
            { tag: "narrow to wide", from: 390, to: 1180 },
            { tag: "wide to narrow", from: 1180, to: 390 },
        ];
    }
    function test_editor_with_a_picker_open_while_the_layout_switches(data) {
        var win = openWindow(data.from, 820);
        win.calendar.selectDay(2024, 3, 5);
        win.openEntry(win.dayEntries.uriAt(0));
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        win.editor.beginEdit();
        win.editor.setText(EntryEditorModel.Description, "Switching layouts");
        win.entryEditor.openPickerFor(EntryEditorModel.Hours);
        var picker = findChild(win, "pickerPopup");
        tryCompare(picker, "opened", true);
        var hours = findChild(picker.contentItem, "hoursBox");
        hours.value = 7;
        hours.valueModified();

        win.setGeometry(win.x, win.y, data.to, 820);
        tryCompare(picker, "visible", false);
        verify(sheet.opened);
        compare(win.editor.mode, "edit");
        var rows = win.editor.rows, description = "", hoursText = "";
        for (var i = 0; i < rows.length; ++i) {
            if (rows[i].code === EntryEditorModel.Description)
                description = rows[i].editText;
            if (rows[i].code === EntryEditorModel.Hours)
                hoursText = rows[i].value;
        }
        compare(description, "Switching layouts");
        verify(hoursText.indexOf("7:") === 0, hoursText);
        win.editor.cancel();
    }
}
