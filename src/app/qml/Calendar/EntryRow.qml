import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Zorv.Lists

// An entry of the day or month list: icon, course and task, description, tags, value.
ItemDelegate {
    id: row
    required property string title
    required property string detail
    required property string value
    required property string subValue
    required property string iconName
    required property var tags
    required property int index
    property bool greyTitle: false

    width: ListView.view ? ListView.view.width : implicitWidth
    Accessible.name: title + " " + value

    contentItem: RowLayout {
        spacing: 10
        IconImage {
            name: row.iconName
            sourceSize: Qt.size(22, 22)
            color: Theme.primary
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.maximumWidth: row.availableWidth * 0.55
            Label {
                text: row.title
                font.pixelSize: 15
                color: row.greyTitle ? "#555555" : "#212121"
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: row.detail
                visible: text.length > 0
                font.pixelSize: 13
                color: Theme.secondaryText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        TagLabels {
            tags: row.tags
            Layout.fillWidth: true
        }
        ColumnLayout {
            spacing: 2
            Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
            Label {
                text: row.value
                font.pixelSize: 15
                font.bold: true
                Layout.alignment: Qt.AlignRight
            }
            Label {
                text: row.subValue
                visible: text.length > 0
                font.pixelSize: 12
                color: Theme.secondaryText
                Layout.alignment: Qt.AlignRight
            }
        }
    }
}
