import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// A top-level list: sort segments, search, the rows with their sections and the count line.
Page {
    id: page
    required property EntityListModel listModel
    property bool showTitleBar: true
    property bool canAdd: false
    signal recordChosen(string uri)
    signal addRequested()

    title: listModel.title

    header: TopBar {
        visible: page.showTitleBar
        height: visible ? implicitHeight : 0
        title: page.title
        titleSize: Theme.screenTitleSize
        titleAlignment: Text.AlignLeft
        canAdd: page.canAdd
        addButton.objectName: "listAdd"
        onAddClicked: if (!DemoMode.interceptChange()) page.addRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: segments
            visible: page.listModel.sortTitles.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            currentIndex: page.listModel.sortIndex
            Repeater {
                model: page.listModel.sortTitles
                TabButton {
                    required property string modelData
                    required property int index
                    text: modelData
                    onClicked: page.listModel.sortIndex = index
                }
            }
        }
        SearchField {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 8
            text: page.listModel.searchText
            onSearchChanged: (text) => page.listModel.searchText = text
        }
        ListView {
            id: list
            objectName: "rows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: page.listModel
            section.property: "section"
            section.delegate: SectionHeader {}
            // Tab reaches the rows; the arrows move through them and Enter opens one.
            activeFocusOnTab: true
            keyNavigationEnabled: true
            currentIndex: -1
            highlightMoveDuration: 0
            highlight: Rectangle {
                visible: list.activeFocus
                color: Theme.noFill
                border.color: Theme.primary
                border.width: 2
                z: 2
            }
            onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
            Keys.onReturnPressed: if (currentIndex >= 0) page.recordChosen(page.listModel.uriAt(currentIndex))
            Keys.onEnterPressed: if (currentIndex >= 0) page.recordChosen(page.listModel.uriAt(currentIndex))
            delegate: TaggedRow {
                onClicked: page.recordChosen(page.listModel.uriAt(index))
            }
            ScrollIndicator.vertical: ScrollIndicator {}
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 32
            color: Theme.countLine
            Label {
                objectName: "countLine"
                anchors.centerIn: parent
                text: page.listModel.countText
                color: Theme.secondaryText
            }
        }
    }
}
