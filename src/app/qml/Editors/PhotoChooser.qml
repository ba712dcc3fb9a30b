import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Zorv.Components

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// An image file for the expense's photo: the folders and pictures of one folder at a time, a
// path that can be typed, Open and Cancel. Starts in the folder it was last used in.
Popup {
    id: chooser
    objectName: "photoChooser"
    property url folder
    signal chosen(url file)

    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    // Sized by the window, whatever item holds it.
    readonly property Item host: Overlay.overlay
    readonly property bool narrow: host ? host.width < Theme.wideWidth : true
    width: host ? (narrow ? host.width : Math.min(640, host.width - 80)) : 390
    height: host ? (narrow ? host.height : Math.min(560, host.height - 60)) : 600

    onOpened: {
        files.folder = chooser.folder;
        list.currentIndex = -1;
        list.forceActiveFocus();
    }

    function localPath(u) { return decodeURIComponent(u.toString().replace(/^file:\/\//, "")); }
    function openFolder(u) {
        files.folder = u;
        list.currentIndex = -1;
    }
    function up() {
        if (String(files.parentFolder).length > 0)
            openFolder(files.parentFolder);
    }
    function open_(row) {
        if (row < 0 || row >= files.count)
            return;
        var u = files.get(row, "fileUrl");
        if (files.isFolder(row))
            openFolder(u);
        else {
            chooser.close();
            chooser.chosen(u);
        }
    }
    // A typed path: a folder is opened, a file chosen.
    function openTyped(text) {
        var path = text.trim();
        if (path.length === 0)
            return;
        if (path.charAt(0) !== "/")
            path = localPath(files.folder) + "/" + path;
        var u = "file://" + encodeURI(path);
        if (path.endsWith("/") || !/\.[A-Za-z0-9]+$/.test(path))
            openFolder(u);
        else {
            chooser.close();
            chooser.chosen(u);
        }
    }

    FolderListModel {
        id: files
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: false
        sortField: FolderListModel.Name
        caseSensitive: false
        nameFilters: ["*.jpg", "*.jpeg", "*.png", "*.gif", "*.bmp", "*.webp", "*.tif", "*.tiff",
                      "*.JPG", "*.JPEG", "*.PNG", "*.GIF", "*.BMP", "*.WEBP", "*.TIF", "*.TIFF"]
    }

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 0
        TopBar {
            Layout.fillWidth: true
            title: "Choose a Photo"
            spacing: 5
            leftText: "Cancel"
            leftButton.objectName: "chooserCancel"
            onLeftClicked: chooser.close()
            rightText: "Open"
            rightButton.objectName: "chooserOpen"
            rightButton.enabled: list.currentIndex >= 0 || pathField.text.trim().length > 0
            onRightClicked: pathField.activeFocus || list.currentIndex < 0 ? chooser.openTyped(pathField.text) : chooser.open_(list.currentIndex)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            ToolButton {
                objectName: "chooserUp"
                icon.name: "go-up"
                enabled: String(files.parentFolder).length > 0
                Accessible.name: "Up"
                onClicked: chooser.up()
            }
            TextField {
                id: pathField
                objectName: "chooserPath"
                placeholderText: chooser.localPath(files.folder)
                Accessible.name: "File or folder"
                Layout.fillWidth: true
                onAccepted: chooser.openTyped(text)
                Connections {
                    target: files
                    function onFolderChanged() { pathField.clear() }
                }
            }
        }
        Label {
            text: chooser.localPath(files.folder)
            color: Theme.secondaryText
            elide: Text.ElideMiddle
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
        }
        ListView {
            id: list
            objectName: "chooserFiles"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: files
            keyNavigationEnabled: true
            activeFocusOnTab: true
            highlightMoveDuration: 0
            highlight: Rectangle { color: Theme.selectedTop; opacity: 0.25 }
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Keys.onReturnPressed: chooser.open_(currentIndex)
            Keys.onEnterPressed: chooser.open_(currentIndex)
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Backspace) {
                    chooser.up();
                    event.accepted = true;
                }
            }
            delegate: ItemDelegate {
                id: fileRow
                required property int index
                required property string fileName
                required property bool fileIsDir
                required property var fileSize
                objectName: "chooserRow"
                width: ListView.view.width
                highlighted: ListView.isCurrentItem
                onClicked: {
                    list.currentIndex = index;
                    if (fileIsDir)
                        chooser.open_(index);
                }
                onDoubleClicked: chooser.open_(index)
                contentItem: RowLayout {
                    spacing: 12
                    IconImage {
                        name: fileRow.fileIsDir ? "folder" : "image-x-generic"
                        sourceSize.width: 24
                        sourceSize.height: 24
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                    }
                    Label {
                        text: fileRow.fileName
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    Label {
                        visible: !fileRow.fileIsDir
                        text: fileRow.fileSize >= 1048576 ? (fileRow.fileSize / 1048576).toFixed(1) + " MB"
                                                          : Math.max(1, Math.round(fileRow.fileSize / 1024)) + " KB"
                        color: Theme.secondaryText
                    }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: files.status === FolderListModel.Ready && files.count === 0
                text: "No pictures in this folder"
                color: Theme.secondaryText
            }
        }
    }
}
