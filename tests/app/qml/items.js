.pragma library

// The first visible item named `name` at or under `item`, or null.
function visibleChild(item, name) {
    if (item.objectName === name && item.visible)
        return item;
    for (var i = 0; i < item.children.length; ++i) {
        var found = visibleChild(item.children[i], name);
        if (found)
            return found;
    }
    return null;
}
