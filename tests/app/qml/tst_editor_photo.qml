import QtQuick
import QtQuick.Controls
import QtTest
import "items.js" as Items
import Zorv.Models
import Zorv.Shell

// The expense photo: the system's file dialog for an image, the thumbnail and the viewer it
// opens, replacing and removing, on a phone and a tablet.
TestCase {
    id: testCase
    name: "EditorPhoto"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    function photoRow(editor) {
        var rows = editor.rows;
        for (var i = 0; i < rows.length; ++i)
            if (rows[i].code === EntryEditorModel.Photo)
                return rows[i];
        return null;
    }

    function test_photo_is_chosen_viewed_and_removed_data() {
        return [{ tag: "phone", width: 390, height: 844 }, { tag: "tablet", width: 1180, height: 820 }];
    }

    function test_photo_is_chosen_viewed_and_removed(data) {
        var win = createTemporaryObject(mainWindow, testCase, { width: data.width, height: data.height });
        verify(win);
        win.showScreen("calendar");
        win.addEntry("Expense");
        var sheet = findChild(win, "editorSheet");
        tryCompare(sheet, "opened", true);
        var page = sheet.contentItem.children[0].item;
        compare(photoRow(win.editor).value, "");

        // The photo row opens the photo chooser on the pictures of a folder; a row chosen and
        // Open attach that picture, the same picture that was chosen.
        var sample = screenTestSupport.sampleFile("receipt.png", 1200, 1600);
        mouseClick(Items.visibleChild(sheet.contentItem, "row" + EntryEditorModel.Photo));
        var chooser = findChild(page, "photoFileDialog");
        compare(chooser.status, Loader.Ready);
        tryCompare(chooser.item, "opened", true);
        chooser.item.openFolder(sample.substring(0, sample.lastIndexOf("/")));
        var files = findChild(chooser.item.contentItem, "chooserFiles");
        tryCompare(files, "count", 1);
        keyClick(Qt.Key_Escape);
        tryCompare(chooser.item, "visible", false);

        // What the dialog hands over: a file that is no picture is refused with an alert.
        verify(!page.choosePhotoFile(screenTestSupport.sampleFile("notes.txt", 0, 0)));
        var problem = findChild(page, "photoProblemAlert");
        tryCompare(problem, "opened", true);
        compare(problem.title, "Error");
        problem.close();
        tryCompare(problem, "visible", false);
        verify(page.choosePhotoFile(sample));
        verify(photoRow(win.editor).value.length > 0);

        // The thumbnail opens the viewer over the whole window, the photo fitted to it.
        var thumbnail = Items.visibleChild(sheet.contentItem, "photoThumbnail");
        verify(thumbnail);
        tryCompare(thumbnail, "status", Image.Ready);
        waitForRendering(sheet.contentItem);
        mouseClick(thumbnail);
        var viewer = findChild(page, "photoViewer");
        tryCompare(viewer, "opened", true);
        compare(viewer.width, win.width);
        compare(viewer.height, win.height);
        var image = findChild(viewer.contentItem, "viewerImage");
        tryCompare(image, "status", Image.Ready);
        verify(image.paintedWidth <= win.width && image.paintedHeight <= win.height);
        compare(viewer.zoom, 1);
        keyClick(Qt.Key_Plus);
        verify(viewer.zoom > 1);
        keyClick(Qt.Key_0);
        compare(viewer.zoom, 1);
        // Escape closes the viewer only; the editor stays with its photo.
        keyClick(Qt.Key_Escape);
        tryCompare(viewer, "visible", false);
        verify(sheet.opened);
        compare(win.editor.mode, "add");

        // While editing, the viewer removes the photo.
        mouseClick(Items.visibleChild(sheet.contentItem, "photoThumbnail"));
        tryCompare(viewer, "opened", true);
        var remove = Items.visibleChild(viewer.contentItem, "viewerRemove");
        verify(remove);
        mouseClick(remove);
        tryCompare(viewer, "visible", false);
        compare(photoRow(win.editor).value, "");

        // Saved with a photo, the expense shown later opens it in the viewer, without the
        // editing bar.
        var before = [];
        for (var r = 0; r < win.dayEntries.count; ++r)
            before.push(win.dayEntries.uriAt(r));
        verify(page.choosePhotoFile(screenTestSupport.sampleFile("receipt.png", 1200, 1600)));
        win.editor.choose(EntryEditorModel.Course, win.courses.uriAt(0));
        win.editor.setText(EntryEditorModel.Amount, "8.40");
        verify(win.editor.save(), win.editor.errorText);
        tryCompare(sheet, "visible", false);
        var saved = "";
        tryVerify(function () {
            for (var k = 0; k < win.dayEntries.count; ++k)
                if (before.indexOf(win.dayEntries.uriAt(k)) < 0)
                    saved = win.dayEntries.uriAt(k);
            return saved.length > 0;
        });
        win.openEntry(saved);
        tryCompare(sheet, "opened", true);
        compare(win.editor.mode, "view");
        thumbnail = Items.visibleChild(sheet.contentItem, "photoThumbnail");
        verify(thumbnail);
        mouseClick(thumbnail);
        tryCompare(viewer, "opened", true);
        verify(!Items.visibleChild(viewer.contentItem, "viewerRemove"));
        mouseClick(findChild(viewer.contentItem, "viewerDone"));
        tryCompare(viewer, "visible", false);
        verify(win.editor.beginEdit());
        verify(win.editor.deleteEntry());
        tryCompare(sheet, "visible", false);
    }
}
