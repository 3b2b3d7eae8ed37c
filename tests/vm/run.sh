#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real-driver tests: trazolin in a QEMU guest on Debian's stock kernel, on a 16550 UART
# (/dev/ttyS1) and an FTDI USB adapter (/dev/ttyUSB0), with the project's simulated
# controller on the host end of each line.
#
#   tests/vm/run.sh --fetch [--build DIR]     install QEMU & co (as root), get the kernel
#   tests/vm/run.sh [--build DIR] --driver PROGRAM [-- gtest options]   run (ctest does this)
#
# The kernel package is downloaded, never installed, and only what the guest needs is kept
# in DIR/vm/cache (DIR defaults to build/). Without --fetch nothing is downloaded: when
# something is missing the run is skipped (status 77), unless TRAZOLIN_VM_REQUIRED=1 or
# CI=true, where that is a failure.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$src/build
driver=
fetch=0
while [ $# -gt 0 ]; do
  case "$1" in
  --fetch) fetch=1 ;;
  --build) build=$2; shift ;;
  --driver) driver=$2; shift ;;
  --) shift; break ;;
  *) echo "usage: $0 [--fetch] [--build DIR] [--driver PROGRAM] [-- gtest options]" >&2
     exit 2 ;;
  esac
  shift
done
build=$(mkdir -p "$build" && cd "$build" && pwd)
vm=$build/vm
cache=$vm/cache
packages=(qemu-system-x86 busybox-static cpio xz-utils)
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
apt_opts=(-o DPkg::Lock::Timeout=300)

required=0
if [ "${TRAZOLIN_VM_REQUIRED:-0}" = 1 ] || [ "${CI:-}" = true ]; then required=1; fi
give_up() { # what is missing
  echo "real-driver tests skipped: $1"
  echo "  get it with: tests/vm/run.sh --fetch --build $build"
  echo "  (that downloads the kernel package into the build tree and, run as root, installs"
  echo "  what is missing of: apt-get install --no-install-recommends ${packages[*]})"
  if [ $required = 1 ]; then
    echo "  required here (CI or TRAZOLIN_VM_REQUIRED=1): failing instead of skipping"
    exit 1
  fi
  exit 77
}

# True for a dynamically linked program (one that names an ELF interpreter).
interpreted() {
  LC_ALL=C readelf -l "$1" 2>/dev/null | grep INTERP >/dev/null
}

missing_tools() {
  local m=()
  command -v qemu-system-x86_64 >/dev/null || m+=(qemu-system-x86)
  # The guest needs a busybox that runs without a C library.
  [ -x /bin/busybox ] && ! interpreted /bin/busybox || m+=(busybox-static)
  command -v cpio >/dev/null || m+=(cpio)
  command -v xz >/dev/null || m+=(xz-utils)
  echo "${m[*]}"
}

kernel_ready() {
  [ -s "$cache/vmlinux" ] || return 1
  for m in "${modules[@]}"; do [ -s "$cache/modules/$m.ko" ] || return 1; done
}

kernel_package() { # the versioned package behind linux-image-amd64
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }'
}

fetch_kernel() {
  local pkg
  pkg=$(kernel_package) || true
  if [ -z "$pkg" ]; then
    apt-get update -qq "${apt_opts[@]}"
    pkg=$(kernel_package)
  fi
  [ -n "$pkg" ] || { echo "no kernel package behind linux-image-amd64" >&2; return 1; }
  echo "fetching $pkg into $cache"
  local work=$cache/work
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get download -q "${apt_opts[@]}" "$pkg" >download.log 2>&1) ||
    { cat "$work/download.log" >&2; return 1; }
  local deb
  deb=$(ls "$work"/*.deb)
  dpkg-deb -x "$deb" "$work/root"
  local vmlinuz
  vmlinuz=$(ls "$work"/root/boot/vmlinuz-*)
  # The bzImage is a decompressor with the XZ-packed ELF kernel inside. QEMU boots the ELF
  # directly through its PVH entry, which saves unpacking it under emulation at every boot.
  local at
  at=$(LC_ALL=C grep -m 1 -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1)
  [ -n "$at" ] || { echo "no XZ stream in $vmlinuz" >&2; return 1; }
  # xz complains about the bytes after the stream; the ELF check below is what counts.
  tail -c +$((at + 1)) "$vmlinuz" | xz -dc >"$work/vmlinux" 2>/dev/null || true
  [ "$(head -c 4 "$work/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
    { echo "no ELF kernel inside $vmlinuz" >&2; return 1; }
  mkdir -p "$work/modules"
  for m in "${modules[@]}"; do
    local ko
    ko=$(find "$work/root/lib/modules" \( -name "$m.ko" -o -name "$m.ko.xz" \) -print -quit)
    [ -n "$ko" ] || { echo "module $m not in $pkg" >&2; return 1; }
    case "$ko" in
    *.xz) xz -dc "$ko" >"$work/modules/$m.ko" ;; # busybox insmod takes them unpacked
    *) cp "$ko" "$work/modules/$m.ko" ;;
    esac
  done
  rm -rf "$cache/modules"
  mv "$work/modules" "$cache/modules"
  mv "$work/vmlinux" "$cache/vmlinux"
  echo "$pkg" >"$cache/kernel-package"
  rm -rf "$work"
}

if [ $fetch = 1 ]; then
  mkdir -p "$cache"
  m=$(missing_tools)
  if [ -n "$m" ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "as root: apt-get install --no-install-recommends $m" >&2
      exit 1
    fi
    apt-get update -qq "${apt_opts[@]}"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${apt_opts[@]}" $m
  fi
  kernel_ready || fetch_kernel
  echo "kernel: $(cat "$cache/kernel-package")"
  [ -n "$driver" ] || exit 0
fi

[ -n "$driver" ] || { echo "$0: --driver PROGRAM is needed to run the tests" >&2; exit 2; }
m=$(missing_tools)
[ -z "$m" ] || give_up "missing packages: $m"
kernel_ready || give_up "no kernel in $cache"

# A static trazolin, so the guest needs no C library. Its own build tree: the main build's
# flags (sanitizers, position-independent executables) do not mix with -static.
static=$vm/static
cmake -S "$src" -B "$static" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DTRAZOLIN_HARDEN=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$static" --target trazolin -j2 >/dev/null
if interpreted "$static/trazolin"; then
  echo "$static/trazolin is not static" >&2
  exit 1
fi

# The guest's whole file system: busybox, the program, the jobs, the modules, /init.
stage=$vm/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,jobs,lib/modules,proc,sys,dev,tmp}
cp /bin/busybox "$stage/bin/busybox"
for applet in $("$stage/bin/busybox" --list); do
  [ -e "$stage/bin/$applet" ] || ln -s busybox "$stage/bin/$applet"
done
cp "$static/trazolin" "$stage/bin/trazolin"
cp "$src"/tests/vm/jobs/*.plo "$stage/jobs/"
cp "$cache"/modules/*.ko "$stage/lib/modules/"
cp "$src/tests/vm/init" "$stage/init"
chmod 755 "$stage/init"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$vm/initramfs.cpio"

# Unix socket paths must stay short, so they live in /tmp rather than the build tree.
sockets=$(mktemp -d /tmp/trazolin-vm.XXXXXX)
trap 'rm -rf "$sockets"' EXIT
export TRAZOLIN_VM_QEMU=qemu-system-x86_64
export TRAZOLIN_VM_KERNEL=$cache/vmlinux
export TRAZOLIN_VM_INITRD=$vm/initramfs.cpio
export TRAZOLIN_VM_SOCKETS=$sockets
export TRAZOLIN_VM_JOBS=$src/tests/vm/jobs
export TRAZOLIN_VM_LOG=$vm
"$driver" "$@"
