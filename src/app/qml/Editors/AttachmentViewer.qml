import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components

// A photo over the whole window, fitted to it; pinching, Ctrl+wheel, a double tap or + and -
// zoom, and a zoomed photo is dragged around. Done or Escape closes. Editable, it also offers to
// replace or remove the photo.
Popup {
    id: viewer
    property url source
    property bool editable: false
    property real zoom: 1
    readonly property real maxZoom: 6
    signal replaceRequested()
    signal removeRequested()

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: zoom = 1
    onOpened: flick.forceActiveFocus()
    background: Rectangle { color: Theme.viewerBackground }

    function setZoom(z) {
        var centre = Qt.point(flick.contentX + flick.width / 2, flick.contentY + flick.height / 2);
        var before = zoom;
        zoom = Math.max(1, Math.min(maxZoom, z));
        // The point in the middle stays in the middle.
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, centre.x * zoom / before - flick.width / 2));
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, centre.y * zoom / before - flick.height / 2));
    }

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 0
        TopBar {
            Layout.fillWidth: true
            title: "Photo"
            leftText: "Done"
            leftButton.objectName: "viewerDone"
            onLeftClicked: viewer.close()
        }
        Flickable {
            id: flick
            objectName: "viewerFlick"
            clip: true
            focus: true
            contentWidth: width * viewer.zoom
            contentHeight: height * viewer.zoom
            boundsBehavior: Flickable.StopAtBounds
            Layout.fillWidth: true
            Layout.fillHeight: true
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal)
                    viewer.setZoom(viewer.zoom * 1.5);
                else if (event.key === Qt.Key_Minus)
                    viewer.setZoom(viewer.zoom / 1.5);
                else if (event.key === Qt.Key_0)
                    viewer.setZoom(1);
                else
                    return;
                event.accepted = true;
            }

            Image {
                id: image
                objectName: "viewerImage"
                width: flick.contentWidth
                height: flick.contentHeight
                source: viewer.source
                // A photo replaced in the same edit may get the file name of the one it replaced.
                cache: false
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                smooth: true
                mipmap: true
                Accessible.name: "Photo"

                PinchHandler {
                    id: pinch
                    target: null
                    property real startZoom: 1
                    onActiveChanged: if (active) startZoom = viewer.zoom
                    onActiveScaleChanged: if (active) viewer.setZoom(startZoom * activeScale)
                }
                WheelHandler {
                    target: null
                    acceptedModifiers: Qt.ControlModifier
                    onWheel: (event) => viewer.setZoom(viewer.zoom * (event.angleDelta.y > 0 ? 1.25 : 0.8))
                }
                TapHandler {
                    onDoubleTapped: viewer.setZoom(viewer.zoom > 1 ? 1 : 2.5)
                }
            }
        }
        // While editing: what can be done to the photo.
        ToolBar {
            visible: viewer.editable
            Layout.fillWidth: true
            Material.foreground: Theme.inverseText
            background: Rectangle { implicitHeight: 48; color: Theme.viewerBar }
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "viewerReplace"
                    text: "Replace"
                    onClicked: viewer.replaceRequested()
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "viewerRemove"
                    text: "Remove"
                    Material.foreground: Theme.viewerDanger
                    onClicked: viewer.removeRequested()
                }
            }
        }
    }
}
