#!/usr/bin/env bash
# Debian unstable's arm64 build of CPython X.Y (with the GIL), unpacked into DEST with the C
# library and every other library it loads: a root for an aarch64 emulator (qemu-aarch64 -L DEST
# DEST/usr/bin/pythonX.Y), and the C headers of that build (DEST/usr/include/pythonX.Y, with the
# arm64 pyconfig.h) for cross-building extensions.  With "qemu" in place of X.Y, it puts
# Debian's statically linked qemu-aarch64 (the qemu-user package, which replaced
# qemu-user-static) in DEST instead.  Nothing is installed on this machine: the packages are
# fetched from the mirror this machine's apt already uses and unpacked with dpkg-deb.  apt's
# lists and the downloaded packages stay in APT_DIR (default: build/sid-apt/ of this project),
# so a second call fetches only what changed.
#
# Usage: cpython-sid-arm64.sh X.Y DEST      e.g. cpython-sid-arm64.sh 3.14 build/arm64/3.14
#        cpython-sid-arm64.sh qemu DEST
# Exits 3 when Debian unstable has no arm64 CPython X.Y (it ships none of 3.12), 1 on any other
# failure.
set -euo pipefail
what=${1:?usage: cpython-sid-arm64.sh X.Y|qemu DEST}
DEST=$(realpath -m "${2:?usage: cpython-sid-arm64.sh X.Y|qemu DEST}")
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
APT_DIR=${APT_DIR:-$ROOT/build/sid-apt}

mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[[ -n $mirror ]] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[[ -n $mirror ]] || { echo "error: no Debian mirror in this machine's apt sources" >&2; exit 1; }

# The packages of one architecture (arm64 for the interpreter, amd64 for the emulator), from
# unstable alone, with apt's state kept apart from the system's.
arch=arm64
[[ $what == qemu ]] && arch=amd64
state="$APT_DIR/$arch"
mkdir -p "$state/lists/partial" "$state/archives/partial"
echo "deb [arch=$arch] $mirror sid main" >"$state/sources.list"
APT=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o APT::Sandbox::User=root
     -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o "Dir::State::Lists=$state/lists" -o Dir::State::Status=/dev/null
     -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives")
apt-get "${APT[@]}" update -q >/dev/null

# fetch PACKAGE...: prints the path of each package's .deb in $state/archives, named as in the
# pool; only those not kept from an earlier call are downloaded, all in one go.
fetch() {
    local package file missing=()
    local -A pool=()
    while read -r package file; do pool[$package]=$(basename "$file"); done < <(
        apt-cache "${APT[@]}" show --no-all-versions "$@" |
            awk '/^Package:/{p=$2} /^Filename:/{print p, $2}')
    for package in "$@"; do
        [[ -n ${pool[$package]:-} ]] || { echo "error: no $package ($arch) in Debian unstable" >&2; return 1; }
        [[ -f $state/archives/${pool[$package]} ]] || missing+=("$package")
    done
    if ((${#missing[@]})); then
        rm -f "$state/archives/partial/"*.deb
        (cd "$state/archives/partial" && apt-get "${APT[@]}" download "${missing[@]}" >/dev/null)
        for package in "${missing[@]}"; do
            mv "$state/archives/partial/${package}_"*.deb "$state/archives/${pool[$package]}"
        done
    fi
    for package in "$@"; do echo "$state/archives/${pool[$package]}"; done
}

if [[ $what == qemu ]]; then
    deb=$(fetch qemu-user)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/bin/qemu-aarch64
    mkdir -p "$DEST"
    mv "$work/usr/bin/qemu-aarch64" "$DEST/qemu-aarch64"
    "$DEST/qemu-aarch64" --version | head -n 1
    exit 0
fi

V=$what
[[ $V =~ ^3\.[0-9]+$ ]] || { echo "error: '$V' is not a CPython version X.Y" >&2; exit 1; }
if [[ -z $(apt-cache "${APT[@]}" show --no-all-versions "python$V" 2>/dev/null) ]]; then
    echo "Debian unstable has no arm64 CPython $V (no python$V package for arm64)" >&2
    exit 3
fi
# The interpreter, its venv and ensurepip, and every library it needs (the whole dependency
# closure, recommends left out); the headers come from the -dev package alone.
mapfile -t packages < <(apt-cache "${APT[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "python$V" "python$V-venv" |
    grep -v -e '^ ' -e '^<' | sort -u)
# The unwinder the aarch64 wheels are linked against (libgcc_s.so.1); the
# interpreter needs it anyway, named here so that a wheel build never lacks it.
packages+=("libpython$V-dev" libgcc-s1)
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
mapfile -t debs < <(fetch "${packages[@]}")

rm -rf "$DEST"
mkdir -p "$DEST"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$DEST"; done
# Unstable's packages keep everything under /usr; the loader is looked for at
# /lib/ld-linux-aarch64.so.1, and the merged layout links the old folders into /usr.
for dir in bin lib sbin; do
    [[ -e $DEST/$dir ]] || ln -s "usr/$dir" "$DEST/$dir"
done
# Debian's pythonX.Y/pyconfig.h picks the architecture's own by the compiler's macros, from a
# folder a cross-compiler does not search: put arm64's in its place.
cp "$DEST/usr/include/aarch64-linux-gnu/python$V/pyconfig.h" "$DEST/usr/include/python$V/pyconfig.h"
# ensurepip takes pip from the folder the build names; under the emulator a host path is
# surer than one it has to map into the root.
sed -i "s|'WHEEL_PKG_DIR': '/usr/share/python-wheels/'|'WHEEL_PKG_DIR': '$DEST/usr/share/python-wheels/'|" \
    "$DEST/usr/lib/python$V/"_sysconfigdata_*.py
[[ -x $DEST/usr/bin/python$V ]] || { echo "error: no usr/bin/python$V in $DEST" >&2; exit 1; }
echo "Debian unstable's arm64 CPython $(dpkg-deb -f "$(printf '%s\n' "${debs[@]}" |
    grep "/python${V}_")" Version) in $DEST"
