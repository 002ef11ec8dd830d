#!/bin/sh
# Installs the host package (python/) into a new virtual environment made from
# Debian's python3, without an index and without build isolation (nothing is
# downloaded), and runs its tests there against the built worker and the real
# ffmpeg and chromium. The environment sees the system's packages, so strict
# validation finds python3-jsonschema. Needs build/teska-media (the release
# preset); TESKA_MEDIA names another worker. With CI=true a test that lacks
# chromium or jsonschema fails instead of being skipped.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
python=/usr/bin/python3
worker=${TESKA_MEDIA:-$root/build/teska-media}
if [ ! -x "$worker" ]; then
    echo "python-check: no worker at $worker (build the release preset first)" >&2
    exit 1
fi

# The package is typed; mypy (Debian's python3-mypy) holds it to that.
if "$python" -m mypy --version >/dev/null 2>&1; then
    echo "python-check: mypy --strict python/teska_media"
    (cd python && "$python" -m mypy --strict --cache-dir=/dev/null teska_media)
elif [ "${CI:-}" = true ]; then
    echo "python-check: mypy is missing (python3-mypy); CI=true does not skip the type check" >&2
    exit 1
else
    echo "python-check: types NOT checked (no mypy; apt-get install python3-mypy)"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/teska-python-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
# Built from a copy, so the build leaves nothing in the checkout.
cp -R python "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/*.egg-info
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
    --disable-pip-version-check "$scratch/src"

# The tests must exercise the installed package and its console script.
"$scratch/venv/bin/python" - "$scratch/venv" <<'PY'
import sys, teska_media
assert teska_media.__file__.startswith(sys.argv[1]), teska_media.__file__
PY
"$scratch/venv/bin/teska-report" --help >/dev/null

cd python/tests
TESKA_MEDIA=$worker PATH="$scratch/venv/bin:$PATH" "$scratch/venv/bin/python" -B -m unittest -v 2>&1
