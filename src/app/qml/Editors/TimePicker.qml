import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Models
import Zorv.Lists

// Hours, start and end of a time entry: the row chosen is set with the hour and minute boxes.
ColumnLayout {
    id: timePicker
    required property TimePickerModel times
    // TimePickerModel.HoursItem, StartItem or EndItem
    property int item: TimePickerModel.HoursItem
    spacing: 0

    function valueOf(which) {
        return which === TimePickerModel.HoursItem ? times.hours : which === TimePickerModel.StartItem ? times.start : times.end;
    }
    function pick(hours, minutes) {
        var v = hours + minutes / 60;
        if (item === TimePickerModel.HoursItem)
            times.pickHours(v);
        else if (item === TimePickerModel.StartItem)
            times.pickStart(v);
        else
            times.pickEnd(v);
    }

    Repeater {
        model: [
            { label: "Hours", which: TimePickerModel.HoursItem },
            { label: "Start time", which: TimePickerModel.StartItem },
            { label: "End time", which: TimePickerModel.EndItem }
        ]
        delegate: ItemDelegate {
            id: timeRow
            required property var modelData
            readonly property string shown: modelData.which === TimePickerModel.HoursItem ? timePicker.times.hoursText
                                          : modelData.which === TimePickerModel.StartItem ? timePicker.times.startText
                                          : timePicker.times.endText
            objectName: "timeRow" + modelData.which
            Layout.fillWidth: true
            highlighted: timePicker.item === modelData.which
            onClicked: timePicker.item = modelData.which
            contentItem: RowLayout {
                Label { text: timeRow.modelData.label; elide: Text.ElideRight; Layout.fillWidth: true }
                Label {
                    text: timeRow.shown
                    color: timeRow.shown === "Optional" ? Theme.secondaryText : palette.text
                }
                ToolButton {
                    text: "Clear"
                    visible: timeRow.highlighted
                    Accessible.name: "Clear " + timeRow.modelData.label
                    onClicked: timePicker.times.clear(timeRow.modelData.which)
                }
            }
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.margins: 8
        readonly property real value: timePicker.valueOf(timePicker.item)
        SpinBox {
            id: hoursBox
            objectName: "hoursBox"
            from: 0
            to: 23
            editable: true
            Layout.preferredWidth: Math.min(implicitWidth, (timePicker.width - 40) / 2)
            value: Math.floor(parent.value + 1e-9)
            Accessible.name: "Hour"
            onValueModified: timePicker.pick(value, minutesBox.value)
        }
        Label { text: ":" }
        SpinBox {
            id: minutesBox
            objectName: "minutesBox"
            from: 0
            to: 59
            editable: true
            Layout.preferredWidth: Math.min(implicitWidth, (timePicker.width - 40) / 2)
            value: Math.round((parent.value - Math.floor(parent.value + 1e-9)) * 60) % 60
            textFromValue: function(v) { return (v < 10 ? "0" : "") + v; }
            Accessible.name: "Minute"
            onValueModified: timePicker.pick(hoursBox.value, value)
        }
    }
    Item { Layout.fillHeight: true }
}
