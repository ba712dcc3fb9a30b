import QtQuick
import QtQuick.Controls
import QtTest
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

    function visibleChild(item, name) {
        if (item.objectName === name && item.visible)
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = visibleChild(item.children[i], name);
            if (found)
                return found;
        }
        return null;
    }

    function waitFor(win, name) {
        var found = null;
        tryVerify(function() { found = visibleChild(win.contentItem, name); return found !== null; });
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
}
