import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorv.Components

// A tab whose screen is not built yet.
Page {
    id: page
    property string iconName
    header: TopBar {
        title: page.title
        titleSize: Theme.screenTitleSize
    }
    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: page.title + " is not available in this version yet."
        color: Theme.secondaryText
    }
}
