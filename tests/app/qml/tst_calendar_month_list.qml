import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// The wide window's month list after the selected day moves. Today is pinned to Wednesday
// 13 March 2024; the scratch store has entries on the working days of March up to the 16th.
TestCase {
    id: testCase
    name: "CalendarMonthList"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    // The rows drawn in the list's viewport, top to bottom, from the selected day's: each row
    // follows the one before it, under its day's header when its day starts there, and each
    // header drawn names the day of the row under it (headers are taken back from the view's
    // cache for other days).
    function checkLaidOut(list, firstDay) {
        var rows = [];
        for (var i = 0; i < list.count; ++i) {
            var row = list.itemAtIndex(i);
            if (row && row.visible && row.y + row.height > list.contentY && row.y < list.contentY + list.height)
                rows.push({ index: i, item: row });
        }
        verify(rows.length > 3, "rows drawn: " + rows.length);
        compare(rows[0].item.ListView.section, firstDay);
        for (var k = 1; k < rows.length; ++k) {
            var before = rows[k - 1], here = rows[k];
            compare(here.index, before.index + 1, "no row is left out after row " + before.index);
            var gap = here.item.ListView.section === before.item.ListView.section ? 0 : list.sectionHeight;
            compare(here.item.y, before.item.y + before.item.height + gap, "row " + here.index + " follows row " + before.index);
        }
        var headers = 0;
        var kids = list.contentItem.children;
        for (var h = 0; h < kids.length; ++h) {
            var header = kids[h];
            if (!header.visible || !header.hasOwnProperty("selected"))
                continue;
            for (var r = 0; r < rows.length; ++r)
                if (Math.abs(rows[r].item.y - (header.y + header.height)) < 0.5) {
                    compare(header.children[0].text, list.model.dayTitle(rows[r].item.ListView.section), "header over row " + rows[r].index);
                    ++headers;
                }
        }
        verify(headers > 0);
    }

    function test_selected_day_comes_to_the_top_data() {
        return [
            { tag: "late to the first", from: 15, to: 1, top: "2024-03-01" },
            { tag: "first to late", from: 1, to: 14, top: "2024-03-14" },
            { tag: "late to a day without entries", from: 15, to: 10, top: "2024-03-11" },
        ];
    }
    function test_selected_day_comes_to_the_top(data) {
        var win = createTemporaryObject(mainWindow, testCase, { width: 1180, height: 820 });
        win.showScreen("calendar");
        var list = null;
        tryVerify(function() { list = Items.visibleChild(win.contentItem, "monthList"); return list !== null && list.count > 20; });
        win.calendar.selectDay(2024, 3, data.from);
        wait(100);
        waitForRendering(list);
        win.calendar.selectDay(2024, 3, data.to);
        wait(100);
        waitForRendering(list);
        checkLaidOut(list, data.top);
    }
}
