import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv.Components
import Zorv.Models

// The shell's alerts: demo mode, its removal and loading, the service's notices and the
// one-time feedback and rating prompts.
Item {
    id: root
    // After the demo data is removed or loaded, open screens show records that are gone.
    signal closeScreensRequested()

    readonly property Alert removeDemo: removeDemoDialog
    readonly property Alert demoNotice: demoNoticeDialog

    Connections {
        target: DemoMode
        function onRemoveDialogRequested() { removeDemoDialog.open() }
        function onNoticeRequested() { if (!DemoMode.loading) demoNoticeDialog.open() }
        function onLoadingChanged() { if (!DemoMode.loading) root.closeScreensRequested() }
    }
    Connections {
        target: ShellNotices
        function onNotificationRequested(message, mandatory, url) {
            notification.message = message;
            notification.mandatory = mandatory;
            notification.url = url;
            notification.open();
        }
        function onFeedbackPromptRequested() { feedback.open() }
        function onRatingPromptRequested() { rating.open() }
    }

    Alert {
        id: removeDemoDialog
        objectName: "removeDemoDialog"
        title: "Start using Zorv"
        message: "Remove demo data, so you can start entering your own?"
        acceptText: "Remove"
        rejectText: "Not yet"
        onAccepted: {
            root.closeScreensRequested();
            DemoMode.removeDemoData();
        }
    }
    Alert {
        id: demoNoticeDialog
        objectName: "demoNotice"
        title: "Demo Mode"
        message: "Explore Zorv!\nTo remove the demo data, press the + button at the top."
        closePolicy: Popup.CloseOnEscape
    }
    Alert {
        id: notification
        objectName: "notificationDialog"
        property bool mandatory: false
        property string url
        title: "Notification"
        acceptText: mandatory ? "Dismiss" : "More Info"
        rejectText: mandatory ? "" : "Ok"
        // A mandatory notice opens its page when dismissed; otherwise only "More Info" does.
        onAccepted: if (url.length) ShellNotices.open(ShellNotices.infoUrl(url))
    }
    Alert {
        id: feedback
        objectName: "feedbackPrompt"
        title: "Your opinion matters!"
        message: "We'd love to hear from you!\nHow can we improve Zorv?\nFeel free to send us feedback."
        acceptText: "Send Email"
        rejectText: "No, Thanks"
        onAccepted: ShellNotices.open(ShellNotices.feedbackMailUrl())
    }
    Alert {
        id: rating
        objectName: "ratingPrompt"
        title: "Rate us on the App Store!"
        message: "We hope you're enjoying using Zorv.\nWe'd love to get your rating on the App Store!"
        acceptText: "Rate App"
        rejectText: "No, Thanks"
        onAccepted: ShellNotices.open(ShellNotices.reviewUrl())
    }

    // The store is being filled: the window takes no input meanwhile.
    Popup {
        objectName: "demoLoading"
        visible: DemoMode.loading
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: Overlay.overlay
        width: Math.min(300, (Overlay.overlay ? Overlay.overlay.width : 300) - 32)
        padding: 20
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Label {
                text: "Loading the demo data…"
                Layout.fillWidth: true
            }
            ProgressBar {
                objectName: "demoProgress"
                value: DemoMode.progress
                Layout.fillWidth: true
            }
        }
    }
}
