import QtQuick
import QtQuick.Dialogs
// Unused here, but Qt's own dialog, shown where the platform has none, needs it, and opening
// that dialog without it crashes: a missing module must fail this file's load instead.
import Qt.labs.folderlistmodel

// The system's file dialog, for an image file.
FileDialog {
    title: "Choose a Photo"
    fileMode: FileDialog.OpenFile
    nameFilters: ["Images (*.jpg *.jpeg *.png *.gif *.bmp *.webp *.tif *.tiff)", "All files (*)"]
}
