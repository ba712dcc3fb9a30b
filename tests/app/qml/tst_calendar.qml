import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// The calendar's "+" and the month summary chart. Today is pinned to Wednesday 13 March 2024;
// the scratch store has entries on the working days of March up to the 16th.
TestCase {
    id: testCase
    name: "Calendar"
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

    function calendarPage(item) {
        if (item.hasOwnProperty("addSheet") && item.visible)
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = calendarPage(item.children[i]);
            if (found)
                return found;
        }
        return null;
    }

    function dateRow(editor) {
        for (var i = 0; i < editor.rows.length; ++i)
            if (editor.rows[i].label === "Date")
                return editor.rows[i].value;
        return "";
    }

    function findButton(item, label) {
        if (item.hasOwnProperty("text") && item.hasOwnProperty("clicked") && item.text === label && item.visible)
            return item;
        var kids = item.children !== undefined ? item.children : [];
        for (var i = 0; i < kids.length; ++i) {
            var found = findButton(kids[i], label);
            if (found)
                return found;
        }
        return null;
    }

    // Each kind of the phone's action sheet opens the editor in add mode on the selected day.
    function test_phone_add_sheet_adds_on_the_selected_day_data() {
        return [{ tag: "time", label: "Time" }, { tag: "expense", label: "Expense" }, { tag: "event", label: "Event" }];
    }
    function test_phone_add_sheet_adds_on_the_selected_day(data) {
        var win = openWindow(390, 844);
        win.calendar.selectDay(2024, 3, 5);
        var sheet = findChild(win, "editorSheet");
        win.openEntry(win.dayEntries.uriAt(0));
        tryCompare(sheet, "opened", true);
        var day5 = dateRow(win.editor);
        verify(day5.length > 0);
        win.editor.cancel();
        sheet.close();
        tryCompare(sheet, "visible", false);

        mouseClick(Items.visibleChild(win.contentItem, "addButton"));
        var add = calendarPage(win.contentItem).addSheet;
        tryCompare(add, "opened", true);
        var button = findButton(add.contentItem, data.label);
        verify(button);
        mouseClick(button);
        tryCompare(sheet, "opened", true);
        compare(win.editor.mode, "add");
        compare(dateRow(win.editor), day5);
        tryCompare(add, "opened", false);
        win.editor.cancel();
    }

    function test_phone_add_sheet_cancel() {
        var win = openWindow(390, 844);
        mouseClick(Items.visibleChild(win.contentItem, "addButton"));
        var add = calendarPage(win.contentItem).addSheet;
        tryCompare(add, "opened", true);
        mouseClick(findChild(add.contentItem, "addCancel"));
        tryCompare(add, "opened", false);
        compare(findChild(win, "editorSheet").opened, false);
    }

    // The chart's headers follow the displayed month and the search of the month list.
    function test_month_chart_follows_month_and_search() {
        var win = openWindow(1180, 820);
        var hours = Items.visibleChild(win.contentItem, "monthChart0");
        var money = Items.visibleChild(win.contentItem, "monthChart1");
        verify(hours && money);
        verify(hours.width > 100 && hours.height > 40);
        // The views draw what their controllers hold.
        var hoursView = hours;
        hours = hours.source;
        money = money.source;
        verify(hoursView && hours && money);
        var march = hours.header;
        verify(march.length > 0);
        verify(money.header.length > 0);

        win.monthEntries.searchTerm = "museum";
        tryVerify(function() { return hours.header === "" && money.header.length > 0; });
        win.monthEntries.searchTerm = "";
        tryCompare(hours, "header", march);

        win.calendar.nextMonth();
        tryCompare(hours, "header", "");
        compare(money.header, "");
        win.calendar.previousMonth();
        tryCompare(hours, "header", march);
    }
    function tagTexts(tagLabels) {
        var out = [];
        var kids = tagLabels.children[0].children;
        for (var i = 0; i < kids.length; ++i)
            if (kids[i].hasOwnProperty("tagName"))
                out.push(kids[i].tagName);
        return out;
    }

    // Rows of the month list are reused while scrolling: after going to the end and back, each
    // row shows its own texts and tags, the tags between the texts and the value.
    function test_month_rows_after_scrolling() {
        var win = openWindow(1180, 820);
        var list = Items.visibleChild(win.contentItem, "monthList");
        verify(list && list.count > 10);
        list.positionViewAtEnd();
        waitForRendering(list);
        list.positionViewAtBeginning();
        waitForRendering(list);
        var seen = [], tagged = 0;
        for (var step = 0; step < 200; ++step) {
            for (var y = 0; y < list.height; y += 8) {
                var index = list.indexAt(20, list.contentY + y);
                var row = index >= 0 ? list.itemAtIndex(index) : null;
                if (!row || seen.indexOf(index) >= 0)
                    continue;
                seen.push(index);
                var title = findChild(row, "rowTitle"), tags = findChild(row, "rowTags"), value = findChild(row, "rowValue");
                compare(title.text, row.title);
                compare(value.text, row.value);
                compare(tagTexts(tags).join(","), Array.prototype.slice.call(row.tags).join(","));
                if (row.tags.length > 0)
                    ++tagged;
                var titleEnd = title.mapToItem(row, title.width, 0).x;
                var tagsAt = tags.mapToItem(row, 0, 0).x;
                verify(titleEnd <= tagsAt, "title overlaps the tags of row " + index);
                verify(tagsAt + tags.width <= value.mapToItem(row, 0, 0).x, "tags overlap the value of row " + index);
                verify(title.width > 0);
            }
            if (list.atYEnd)
                break;
            list.contentY += list.height / 2;
            waitForRendering(list);
        }
        compare(seen.length, list.count);
        verify(tagged > 0);
    }
}
