import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The phone's calendar tab: the month grid over the selected day's entries.
Page {
    id: page
    required property CalendarModel calendar
    required property EntryListModel dayEntries
    // Searching shows the month's entries that match instead of the day's.
    required property EntryListModel monthEntries
    readonly property bool searching: monthEntries.searchTerm.length > 0 || searchBar.visible
    // Made the first time "+" is pressed.
    readonly property var addSheet: addSheetLoader.item
    readonly property var appWindow: ApplicationWindow.window

    header: TopBar {
        title: "Calendar"
        titleSize: Theme.screenTitleSize
        spacing: 5
        leading: ToolbarButton {
            icon.name: "document-export"
            enabled: false // the export screens are not built yet
            Accessible.name: "Export"
        }
        ToolbarButton {
            objectName: "phoneSearchButton"
            icon.name: "edit-find"
            Accessible.name: "Search"
            checked: page.searching
            onClicked: page.searching ? page.endSearch() : page.startSearch()
        }
        ToolbarButton {
            objectName: "addButton"
            icon.name: "list-add"
            Accessible.name: "Add"
            onClicked: if (!DemoMode.interceptChange()) page.openAddSheet()
        }
    }

    Loader {
        id: addSheetLoader
        active: false
        sourceComponent: AddSheet {
            width: page.width
            onChosen: (entity) => page.addEntry(entity)
            onTimerRequested: page.appWindow.openTimer()
        }
    }
    function openAddSheet() {
        addSheetLoader.active = true;
        page.addSheet.open();
    }
    // A new entry on the selected day.
    function addEntry(entity) {
        page.appWindow.addEntry(entity);
    }
    // The screenshot walk opens the sheet through the window.
    Connections {
        target: page.appWindow
        ignoreUnknownSignals: true
        function onCreateMenuRequested() { page.openAddSheet() }
        function onSearchRequested() { if (page.visible) page.startSearch() }
    }
    function startSearch() {
        searchBar.visible = true;
        searchBar.focusField();
    }
    function endSearch() {
        searchBar.visible = false;
        page.monthEntries.searchTerm = "";
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SearchField {
            id: searchBar
            objectName: "phoneSearch"
            visible: false
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 8
            text: page.monthEntries.searchTerm
            onSearchChanged: (text) => page.monthEntries.searchTerm = text
            Keys.onEscapePressed: page.endSearch()
        }
        MonthCalendar {
            visible: !page.searching
            calendar: page.calendar
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.preferredHeight: Math.min(page.height * 0.5, page.width * 0.95)
            Layout.margins: 6
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.divider
        }
        MonthEntryList {
            objectName: "searchResults"
            visible: page.searching
            entries: page.monthEntries
            onEntryChosen: (uri) => page.appWindow.openEntry(uri)
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        DayEntryList {
            objectName: "dayList"
            visible: !page.searching
            entries: page.dayEntries
            onEntryChosen: (uri) => page.appWindow.openEntry(uri)
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
