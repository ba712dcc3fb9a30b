#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  qt6-base-dev
  qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qttest
  # The QtQml types (Connections, Timer, the item models) as qmllint reads them.
  qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  breeze-icon-theme libqt6svg6
  libicu-dev libsqlite3-dev sqlite3
  libplist-dev libplist++-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev libargon2-dev libssl-dev zlib1g-dev
  dbus-daemon desktop-file-utils
  # The journeys drive the real window on an X server of their own.
  xvfb
  poppler-utils fonts-liberation2 fonts-dejavu-core libspreadsheet-parseexcel-perl
  # The service on PostgreSQL and behind nginx; the tests start their own servers of both.
  libpq-dev postgresql nginx
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Installing postgresql or nginx would start a system-wide server; the tests need neither.
  policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ -n "$policy" ]; then $SUDO rm -f "$policy"; fi
  exit $status
fi
