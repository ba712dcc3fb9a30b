import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A row of a form: the label, the value items given as children, a chevron when the row leads to
// a screen of its own, and under the value what was wrong with the typed text. Space, Enter and
// Return act as a click.
ItemDelegate {
    id: row
    property string label
    property int labelWidth: Theme.formLabelWidth
    property bool chevron: false
    // The chevron's place is kept when it is not shown, so that values aligned right line up.
    property bool keepChevronPlace: false
    property string error: ""
    property alias errorLabel: errorText
    default property alias values: valueRow.data

    hoverEnabled: false
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.name: label
    bottomPadding: errorText.visible ? errorText.implicitHeight + 12 : verticalPadding

    Label {
        id: errorText
        visible: row.error.length > 0
        text: row.error
        color: Theme.red
        wrapMode: Text.WordWrap
        x: row.leftPadding + row.labelWidth + 12
        y: row.height - height - 6
        width: Math.max(0, row.availableWidth - row.labelWidth - 12)
    }
    contentItem: RowLayout { // qmllint disable deferred-property-id
        spacing: 12
        Label {
            text: row.label
            color: Theme.secondaryText
            elide: Text.ElideRight
            Layout.preferredWidth: row.labelWidth
        }
        RowLayout {
            id: valueRow
            spacing: 12
            Layout.fillWidth: true
        }
        Label {
            text: "\u203a"
            font.pixelSize: Theme.chevronSize
            color: Theme.secondaryText
            visible: row.chevron || row.keepChevronPlace
            opacity: row.chevron ? 1 : 0
        }
    }
}
