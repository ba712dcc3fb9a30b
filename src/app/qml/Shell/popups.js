.pragma library

// Closes every open popup (sheet, menu, picker, dialog, a combo box's list) declared anywhere
// under `item`, those inside other popups included.
function closeAll(item) {
    if (!item)
        return;
    if (isPopup(item)) {
        closeAll(item.contentItem);
        if (item.visible)
            item.close();
        return;
    }
    if (isPopup(item.popup))
        closeAll(item.popup);
    // A Loader's popup is its item, but not its child.
    if (item.hasOwnProperty("sourceComponent") && isPopup(item.item))
        closeAll(item.item);
    var lists = [item.resources, item.children];
    for (var l = 0; l < lists.length; ++l) {
        var list = lists[l];
        if (!list)
            continue;
        for (var i = 0; i < list.length; ++i)
            closeAll(list[i]);
    }
}

function isPopup(object) {
    return !!object && object.hasOwnProperty("closePolicy") && typeof object.close === "function";
}
