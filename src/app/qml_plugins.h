#pragma once

// The application's QML modules are static plugins, imported once per program.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Zorv_ModelsPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_ListsPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_CalendarPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_EditorsPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_TimerPlugin)
Q_IMPORT_QML_PLUGIN(Zorv_DetailsPlugin)
