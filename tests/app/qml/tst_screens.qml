import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// Today is pinned to Wednesday 13 March 2024; the scratch store has entries on the working days
// of March up to the 16th, four open tasks and four tags.
TestCase {
    id: testCase
    name: "Screens"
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

    // The visible tile of a day of the displayed month.
    function findTile(item, day) {
        if (item.hasOwnProperty("inMonth") && item.hasOwnProperty("mark") && item.day === day && item.inMonth && item.visible)
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = findTile(item.children[i], day);
            if (found)
                return found;
        }
        return null;
    }

    function test_tapping_a_tile_shows_its_day() {
        var win = openWindow(390, 844);
        var tile = findTile(win.contentItem, 5);
        verify(tile);
        compare(tile.mark, CalendarModel.GreyDot);
        mouseClick(tile);
        compare(win.calendar.selectedKey, "2024-03-05");
        var summary = Items.visibleChild(win.contentItem, "summary");
        verify(summary);
        tryCompare(summary, "text", win.dayEntries.summaryText);
        compare(win.dayEntries.count, 3);

        // A weekend day without entries has no dot and the empty summary.
        var sunday = findTile(win.contentItem, 10);
        compare(sunday.mark, CalendarModel.NoMark);
        mouseClick(sunday);
        tryCompare(summary, "text", "No entries.\nPress the + button to start reporting time and expenses.");
    }

    function test_month_switching() {
        var win = openWindow(390, 844);
        mouseClick(Items.visibleChild(win.contentItem, "nextMonth"));
        compare(win.calendar.selectedKey, "2024-04-01");
        tryCompare(Items.visibleChild(win.contentItem, "monthTitle"), "text", "April 2024");
        mouseClick(Items.visibleChild(win.contentItem, "previousMonth"));
        compare(win.calendar.selectedKey, "2024-03-13");
    }

    function test_resizing_keeps_the_screen_state() {
        var win = openWindow(390, 844);
        mouseClick(findTile(win.contentItem, 5));
        verify(Items.visibleChild(win.contentItem, "tabBar"));

        win.width = 1180;
        win.height = 820;
        tryVerify(function() { return Items.visibleChild(win.contentItem, "leftTabBar") !== null; });
        compare(win.calendar.selectedKey, "2024-03-05");
        // The wide layout's month list shows the selected day's summary in its header.
        verify(win.monthEntries.daySummary("2024-03-05").length > 0);

        win.width = 390;
        tryVerify(function() { return Items.visibleChild(win.contentItem, "tabBar") !== null; });
        compare(win.calendar.selectedKey, "2024-03-05");
    }

    function test_search_narrows_a_list_and_cancel_restores_it() {
        var win = openWindow(390, 844);
        win.showScreen("tasks");
        var count = null;
        tryVerify(function() { count = Items.visibleChild(win.contentItem, "countLine"); return count !== null; });
        tryCompare(count, "text", "4 entries");
        var field = Items.visibleChild(win.contentItem, "searchField");
        mouseClick(field);
        keyClick(Qt.Key_L);
        keyClick(Qt.Key_A);
        keyClick(Qt.Key_B);
        tryCompare(count, "text", "1 entry");
        mouseClick(Items.visibleChild(win.contentItem, "cancelSearch"));
        tryCompare(count, "text", "4 entries");
    }

    function test_sort_segment_switches_the_list() {
        var win = openWindow(390, 844);
        win.showScreen("courses");
        var count = null;
        tryVerify(function() { count = Items.visibleChild(win.contentItem, "countLine"); return count !== null; });
        tryCompare(count, "text", "3 entries");
        win.courses.sortIndex = 1;
        tryCompare(count, "text", "1 entry");
        win.courses.sortIndex = 0;
        tryCompare(count, "text", "3 entries");
    }

    // Each header drawn names the section of the row under it, sort after sort.
    function test_list_section_headers_follow_the_sort() {
        var win = openWindow(390, 844);
        win.showScreen("tasks");
        var list = null;
        tryVerify(function() { list = Items.visibleChild(win.contentItem, "rows"); return list !== null && list.count === 4; });
        var order = [1, 2, 0, 2, 1];
        for (var s = 0; s < order.length; ++s) {
            win.tasks.sortIndex = order[s];
            waitForRendering(list);
            var checked = 0;
            var kids = list.contentItem.children;
            for (var h = 0; h < kids.length; ++h) {
                var header = kids[h];
                if (!header.visible || header.objectName !== "sectionHeader")
                    continue;
                for (var i = 0; i < list.count; ++i) {
                    var row = list.itemAtIndex(i);
                    if (row && Math.abs(row.y - (header.y + header.height)) < 0.5) {
                        compare(header.children[0].text, row.ListView.section, "sort " + order[s] + ", header over row " + i);
                        ++checked;
                    }
                }
            }
            // A-Z has no sections.
            verify(order[s] === 0 ? checked === 0 : checked > 0, checked + " headers drawn for sort " + order[s]);
        }
    }

    function test_month_search_on_the_wide_layout() {
        var win = openWindow(1180, 820);
        var summary = Items.visibleChild(win.contentItem, "monthSummary");
        verify(summary);
        mouseClick(Items.visibleChild(win.contentItem, "searchButton"));
        var field = null;
        tryVerify(function() { field = findChild(win, "monthSearchField"); return field !== null && field.activeFocus; });
        keyClick(Qt.Key_E);
        keyClick(Qt.Key_X);
        keyClick(Qt.Key_A);
        keyClick(Qt.Key_M);
        keyClick(Qt.Key_Return);
        tryVerify(function() { return summary.text.indexOf("Filtering by: exam") > 0; });
        compare(win.monthEntries.searchTerm, "exam");
    }

    function test_editing_an_entry_from_the_day_list() {
        var win = openWindow(390, 844);
        mouseClick(findTile(win.contentItem, 5));
        var list = Items.visibleChild(win.contentItem, "dayList");
        var row = null;
        tryVerify(function() { row = list.itemAtIndex(0); return row !== null; });
        compare(row.detail, "Reading: Dutch Golden Age");
        mouseClick(row);
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        compare(win.editor.mode, "view");
        compare(win.editor.title, "History of art \u2192 Essay on Vermeer");

        mouseClick(findChild(win, "editorRight"));
        compare(win.editor.mode, "edit");
        var field = null;
        tryVerify(function() { field = Items.visibleChild(sheet.contentItem, "field" + EntryEditorModel.Description); return field !== null; });
        waitForRendering(sheet.contentItem);
        mouseClick(field);
        field.selectAll();
        keyClick(Qt.Key_N);
        keyClick(Qt.Key_O);
        keyClick(Qt.Key_T);
        keyClick(Qt.Key_E);
        keyClick(Qt.Key_S);
        mouseClick(findChild(win, "editorRight"));
        compare(win.editor.errorText, "");
        compare(win.editor.mode, "view");
        mouseClick(findChild(win, "editorLeft"));
        tryCompare(sheet, "opened", false);
        tryVerify(function() { return list.itemAtIndex(0) !== null && list.itemAtIndex(0).detail === "notes"; });
    }
}
