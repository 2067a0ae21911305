#!/usr/bin/env bash
# Builds the Windows Installer package from the built program and custom
# action (both in one directory):
#   packaging/msi/build.sh VERSION DIR/orvik-agent.exe DIR/orvik-msi.dll PRODUCT_URL OUT.msi
# The windows build runs it; the tests build a package of another version
# from the same files with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$1 exe=$2 dll=$3 url=$4 out=$5
case "$out" in /*) ;; *) out=$(pwd)/$out ;; esac
# wixl takes the files by names relative to its working directory.
cd "$(dirname "$exe")"
wixl -a x64 -D "Version=$version" -D "Exe=$(basename "$exe")" -D "CustomAction=$(basename "$dll")" \
  -D "ProductUrl=$url" \
  -D "Description=Answers Kelmar monitoring queries over SSH (port 6465/tcp) - $url" \
  -o "$out" "$here/orvik-agent.wxs"
# What wixl cannot express: the service's link to its own running file (kept
# for updates) goes with the program file on removal, since the removal's own
# step runs from that same file and cannot delete it; and our properties are
# passed on from the client side of a managed installation too (wixl lists
# only its upgrade ones).
msibuild "$out" -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) \
VALUES ('RunLink', 'Agent', 'orvik-agent.exe.run', 'INSTALLDIR', 2)"
msibuild "$out" -q "UPDATE Property SET Value = \
'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;KEY;PORT;CONNECT;NOLISTEN;NOTRAY' \
WHERE Property = 'SecureCustomProperties'"
