import QtQuick
import QtQuick.Controls
import Zorv.Models
import Zorv.Lists

// A phone tab's top-level list with the detail screens and drill-down lists pushed over it.
DetailStack {
    id: stack
    required property EntityListModel listModel
    property bool canAdd: false
    // Read on the stack: the attached window of a non-visual object is always null.
    readonly property var appWindow: ApplicationWindow.window

    initialItem: EntityListPage {
        listModel: stack.listModel
        canAdd: stack.canAdd
        onRecordChosen: (uri) => stack.showDetail(uri, false)
        // EntityListPage has asked DemoMode before this.
        onAddRequested: stack.showAdd(stack.listModel.kind === "courses" ? "course" : "task", "", false)
    }

    // The window asks for a record's screen (and one of its lists) by the list's kind.
    Connections {
        target: stack.appWindow
        ignoreUnknownSignals: true
        function onPhoneDetailRequested(kind, uri, drill) {
            if (kind !== stack.listModel.kind)
                return;
            stack.pop(null, StackView.Immediate);
            var page = stack.push(stack.detailComponent, { "uri": uri, "leftText": "Back" }, StackView.Immediate);
            if (drill === "time")
                page.chooseTotal(DetailModel.ActualTime);
            else if (drill === "edit")
                page.model.beginEdit();
            else if (drill.indexOf("shot:") === 0)
                page.showForPicture(drill.substring(5));
        }
    }
}
