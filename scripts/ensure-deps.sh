#!/bin/sh
# Installs the Debian packages a build needs, or says exactly which are missing.
# Usage: ensure-deps.sh [package ...]   (checked with dpkg, installed with apt-get as root)
set -eu

missing=""
for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "These Debian packages are missing:$missing"
    echo "Install them as root:"
    echo "    apt-get install$missing"
    echo "or, where sudo is set up:"
    echo "    sudo apt-get install$missing"
    exit 1
fi
