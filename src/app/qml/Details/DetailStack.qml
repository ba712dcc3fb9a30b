import QtQuick
import QtQuick.Controls

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

// The navigation of the detail screens: detail screens and drill-down lists pushed over a root
// (a top-level list in a phone tab, or the first detail screen of a sheet).
StackView {
    id: stack
    // At the root of a sheet the first screen shows Done, which closes the sheet.
    property bool inSheet: false
    readonly property Component detailComponent: detailPage
    signal doneClicked()

    function leftTextFor(depth) { return depth > 0 ? "Back" : (stack.inSheet ? "Done" : "") }

    function showDetail(uri, replaceAll) {
        var props = { "uri": uri, "leftText": leftTextFor(replaceAll ? 0 : stack.depth) };
        var page = replaceAll ? stack.replace(null, detailPage, props, StackView.Immediate) : stack.push(detailPage, props);
        return page;
    }

    // A new course or task; kind "task" with a course keeps that course.
    function showAdd(kind, courseUri, replaceAll) {
        var props = { "addKind": kind, "addCourseUri": courseUri || "", "leftText": leftTextFor(replaceAll ? 0 : stack.depth) };
        return replaceAll ? stack.replace(null, detailPage, props, StackView.Immediate) : stack.push(detailPage, props);
    }

    function showDrill(kind, ownerUri, allowAdd, courseUri, taskUri) {
        return stack.push(drillPage, { "kind": kind, "ownerUri": ownerUri, "allowAdd": allowAdd,
                                       "courseUri": courseUri, "taskUri": taskUri });
    }

    function back() {
        if (stack.depth > 1)
            stack.pop();
        else if (stack.inSheet)
            stack.doneClicked();
    }

    Component {
        id: detailPage
        DetailPage {
            onLeftClicked: stack.back()
            onCloseRequested: stack.back()
            onTimerRequested: stack.back()
            onDrillRequested: (kind, ownerUri, allowAdd, courseUri, taskUri) =>
                              stack.showDrill(kind, ownerUri, allowAdd, courseUri, taskUri)
            onDetailRequested: (uri) => stack.showDetail(uri, false)
        }
    }
    Component {
        id: drillPage
        DrillDownPage {
            onLeftClicked: stack.back()
            onDetailRequested: (uri) => stack.showDetail(uri, false)
            onAddRequested: (kind, courseUri) => stack.showAdd(kind, courseUri, false)
        }
    }
}
