#!/usr/bin/env bash
# Installs the Debian 12 packages that a command of this tree needs, only those
# missing, on a machine that may have nothing but bash and apt:
#   scripts/install-deps.sh demo|test|bench|network-storage[-SHAPE]|network-bench|package...
# This is the one list of packages; add new ones to the group of the command
# that needs them (test includes demo).
set -euo pipefail

declare -A groups
# Build the library and the tool (libsystemd-dev: its readiness as a service),
# run the demo and the README's tour (jq).
groups[demo]="cmake make g++ pkg-config qt6-base-dev libqt6sql6-sqlite libsqlite3-dev libsystemd-dev sqlite3 jq"
# Every test step: GoogleTest; clang with its sanitizer runtime for the
# fuzzers, and llvm-symbolizer (llvm-14) so that sanitizer reports and their
# suppressions can name functions; doxygen for the API reference; chromium
# for the browser tests of the tool's page; groff and zsh, which read the
# tool's manual page and zsh completion in its tests; bindfs, a FUSE mount
# that the shared-storage tests make with and without extended attributes.
groups[test]="${groups[demo]} libgtest-dev libbenchmark-dev clang libclang-rt-14-dev llvm-14 doxygen chromium groff-base zsh bindfs"
groups[bench]="${groups[demo]} libbenchmark-dev"
# The multi-machine tests on a real network file system
# (scripts/network-storage.sh), one group per storage shape, each with ip and
# nsenter for the namespaces: GlusterFS's server and FUSE client (one server
# or three replicas); MooseFS's master, chunkserver and FUSE client; an SSH
# server and the sshfs client (openssh-client for ssh-keygen).
namespaces="iproute2 util-linux"
groups[network-storage-gluster]="glusterfs-server glusterfs-client $namespaces"
groups[network-storage-gluster-replica]="${groups[network-storage-gluster]}"
groups[network-storage-moosefs]="moosefs-master moosefs-chunkserver moosefs-client $namespaces"
groups[network-storage-sshfs]="openssh-server openssh-client sshfs $namespaces"
# What the network step of the test command runs by default; sshfs is
# installed when a run asks for it.
groups[network-storage]="${groups[network-storage-gluster]} ${groups[network-storage-moosefs]}"
groups[test]+=" ${groups[network-storage]}"
# The benchmark of network storage against local disk (bench/network-gap.sh):
# the benchmarks, the harness, and strace, which counts the file operations.
groups[network-bench]="${groups[bench]} ${groups[network-storage]} strace"
# The Debian packages (scripts/package): debhelper and lintian, doxygen for
# the API reference in the -dev package; mmdebstrap for the test that
# installs them on a fresh Debian root.
groups[package]="${groups[demo]} dpkg-dev debhelper lintian doxygen mmdebstrap"
groups[test]+=" ${groups[package]}"

[ $# -gt 0 ] || set -- test
packages=()
for group in "$@"; do
  [ -n "${groups[$group]:-}" ] || { echo "install-deps.sh: unknown group \"$group\" ($(printf "%s\n" "${!groups[@]}" | sort | paste -sd " "))" >&2; exit 2; }
  read -r -a listed <<<"${groups[$group]}"
  packages+=("${listed[@]}")
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps.sh: run this as root, or install them with apt-get." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# Package lists are missing on a fresh machine, and go stale: refresh them when
# there are none, when they are older than a day, or when a missing package has
# no candidate in them.
lists_need_update() {
  local lists=(/var/lib/apt/lists/*_Packages*)
  [ -e "${lists[0]}" ] || return 0
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 -print -quit)" ] || return 0
  local package
  for package in "${missing[@]}"; do
    apt-cache policy "$package" 2>/dev/null | grep -q 'Candidate: [^(]' || return 0
  done
  return 1
}

echo "Installing Debian packages: ${missing[*]}"
if lists_need_update; then
  apt_get update -qq
fi
# Lists that are current by their date may still name files the archive has
# dropped: refresh once and try again.
if ! apt_get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps.sh: installing failed; refreshing the package lists and trying again." >&2
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
