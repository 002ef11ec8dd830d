#!/bin/sh
# Builds a container image of teska-media from Debian packages alone, with no
# container registry: mmdebstrap makes a minimal Debian root file system with
# ffmpeg, python3 and the given teska-media package, and podman imports it.
#
#   build-image.sh [--podman "podman --root DIR ..."] DEB [IMAGE]
#
# DEB is the project's package (teska-media_*.deb); IMAGE defaults to
# localhost/teska-media:VERSION, the package's version. The entry point is the
# worker itself, so that `podman stop` (SIGTERM) reaches it: a shell as PID 1
# would ignore the signal and the temporary file would stay behind when the
# kill came. The image runs as user 1000:1000 (teska), numeric so that a
# Kubernetes runAsNonRoot check can see it. Needs root (mmdebstrap --mode=root),
# mmdebstrap and podman, and the Debian mirror of the machine's apt sources.
# SUITE (default bookworm) and MIRROR (default: the machine's) choose the
# Debian release.
set -eu

podman=podman
if [ "${1:-}" = --podman ]; then
    podman=$2
    shift 2
fi
[ $# -ge 1 ] && [ $# -le 2 ] || {
    echo "usage: build-image.sh [--podman COMMAND] DEB [IMAGE]" >&2
    exit 2
}
deb=$(realpath -- "$1")
[ -f "$deb" ] || {
    echo "build-image.sh: no package at $1" >&2
    exit 2
}
version=$(dpkg-deb --field "$deb" Version)
image=${2:-localhost/teska-media:$version}

work=$(mktemp -d "${TMPDIR:-/tmp}/teska-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# dpkg inside the new root reads the package at the same path.
chmod 0755 "$work"
cp "$deb" "$work/teska-media.deb"
chmod 0644 "$work/teska-media.deb"

# The essential variant plus what the worker runs: no apt, no init system,
# no documentation or translations (the copyright files stay).
set -- --mode=root --variant=essential \
    --include=ffmpeg,python3 --include="$work/teska-media.deb" \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-include=/usr/share/doc/teska-media/*' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --customize-hook='echo "teska:x:1000:1000:teska-media:/nonexistent:/usr/sbin/nologin" >>"$1/etc/passwd"' \
    --customize-hook='echo "teska:x:1000:" >>"$1/etc/group"' \
    "${SUITE:-bookworm}" "$work/rootfs.tar"
[ -z "${MIRROR:-}" ] || set -- "$@" "$MIRROR"
mmdebstrap --quiet "$@"

$podman import \
    --change 'ENTRYPOINT ["/usr/bin/teska-media"]' \
    --change 'CMD []' \
    --change 'USER 1000:1000' \
    --change 'WORKDIR /' \
    --change 'ENV PATH=/usr/local/bin:/usr/bin:/bin' \
    --change 'STOPSIGNAL SIGTERM' \
    --message "teska-media $version from Debian packages" \
    "$work/rootfs.tar" "$image" >/dev/null
echo "$image"
