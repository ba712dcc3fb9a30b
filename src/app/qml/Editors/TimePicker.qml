import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// Qt 6.4's linter takes every id reached from inside a Component, a delegate or an inline component
// for an unqualified name, and knows no StandardKey.
// qmllint disable unqualified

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
            // The arrows step five minutes and carry into the hour (2:55 up is 3:00); a typed
            // minute is taken as it is.
            from: -5
            to: 60
            stepSize: 5
            editable: true
            Layout.preferredWidth: Math.min(implicitWidth, (timePicker.width - 40) / 2)
            value: Math.round((parent.value - Math.floor(parent.value + 1e-9)) * 60) % 60
            textFromValue: function(v) { return (v < 10 ? "0" : "") + Math.max(0, Math.min(59, v)); }
            Accessible.name: "Minute"
            onValueModified: {
                var minutes = value, hours = hoursBox.value;
                if (minutes >= 60 && hours < hoursBox.to) {
                    hours += 1;
                    minutes -= 60;
                } else if (minutes < 0 && hours > 0) {
                    hours -= 1;
                    minutes += 60;
                }
                timePicker.pick(hours, Math.max(0, Math.min(59, minutes)));
            }
        }
    }
    Item { Layout.fillHeight: true }
}
