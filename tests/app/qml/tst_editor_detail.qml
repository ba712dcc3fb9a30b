import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// A shown entry's course row leads to the course's own screen, in place of the editor.
TestCase {
    id: testCase
    name: "EditorDetail"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    SignalSpy {
        id: phoneDetailSpy
        signalName: "phoneDetailRequested"
    }

    function test_course_row_opens_the_course_data() {
        return [{ tag: "phone", width: 390, height: 844 }, { tag: "wide", width: 1180, height: 820 }];
    }

    function test_course_row_opens_the_course(data) {
        var win = createTemporaryObject(mainWindow, testCase, { width: data.width, height: data.height });
        verify(win);
        phoneDetailSpy.clear();
        phoneDetailSpy.target = win;
        win.showScreen("entry");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        compare(win.editor.mode, "view");
        var courseRow = null;
        tryVerify(function() { courseRow = Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Course); return courseRow !== null; });
        waitForRendering(sheet.contentItem);
        mouseClick(courseRow);
        // The course opens over the entry, in both layouts; closing it comes back to the entry.
        var detail = findChild(win, "detailSheet");
        tryCompare(detail, "opened", true);
        compare(phoneDetailSpy.count, 0);
        verify(sheet.visible);
        detail.close();
        tryCompare(detail, "visible", false);
        verify(sheet.opened);
        compare(win.editor.mode, "view");
    }
}
