#!/usr/bin/env bash
# Installs the Debian packages that scripts/package built on a fresh Debian 12
# root, made here with mmdebstrap from Debian's archive (the sources this
# machine's apt uses), and uses them as a user and a developer would:
# `apt-get install ./*.deb`, `kestrix demo`, `man kestrix`, a program built
# with find_package(Kestrix) and one with pkg-config; then removes them and
# checks that nothing of them is left. Needs root.
#   scripts/test-packages.sh [PACKAGE_DIR]    (default build-package)
#
# The root is a folder of the build tree (PACKAGE_DIR/test-root). Everything
# runs in a mount namespace of its own, so that the root's /proc and /dev
# mounts are never seen outside and vanish with it, whatever ends the test;
# they are also unmounted, the root's processes ended and the root removed on
# every exit.
set -euo pipefail
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "the package test needs root (a chroot and mounts)"
if [ -z "${KESTRIX_PACKAGE_TEST_NAMESPACE:-}" ]; then
  KESTRIX_PACKAGE_TEST_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
packages=$(cd "${1:-build-package}" && pwd)
source "$(dirname "$0")/common.sh"
root=$packages/test-root

debs=("$packages"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected the three packages of scripts/package in $packages, found: ${debs[*]}"

# The mounts below root, deepest first.
mounts_below_root() { awk -v root="$root" '$5 == root || index($5, root "/") == 1 {print $5}' /proc/self/mountinfo | sort -r; }
# Processes whose root directory is the test's root: only this test, or one
# killed before it, started them.
end_processes_in_root() {
  local pid
  for pid in $(ls /proc | grep -x '[0-9]*'); do
    if [ "$(readlink "/proc/$pid/root" 2>/dev/null || true)" = "$root" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}
# The cleanup may run while a command's output goes to a log: it writes to
# the test's own stderr, kept as descriptor 3.
exec 3>&2
cleanup() {
  local status=$? target
  [ "$status" -lt 128 ] || echo "stopped (exit code $status); removing the root" >&3
  # The command running in the background, with everything it started.
  if [ -n "${job:-}" ]; then
    kill -TERM -- "-$job" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 -- "-$job" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$job" 2>/dev/null || true
  fi
  end_processes_in_root
  for target in $(mounts_below_root); do umount "$target" 2>/dev/null || umount -l "$target" || true; done
  if [ -n "$(mounts_below_root)" ]; then
    echo "FAILED: still mounted below $root, which is left in place: $(mounts_below_root | tr '\n' ' ')" >&3
    exit 1
  fi
  rm -rf --one-file-system "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A root left by a test that was killed: its mounts were in that test's
# namespace, gone with it, so only files remain.
[ -z "$(mounts_below_root)" ] || fail "something is mounted below $root"
end_processes_in_root
rm -rf --one-file-system "$root"

# Debian 12's archive as this machine's apt reaches it, and its apt settings
# (a proxy, for one), which the root keeps for its own apt-get.
mapfile -t sources < <(apt-get indextargets --format '$(SITE) $(RELEASE) $(ORIGIN) $(CODENAME)' 'Created-By: Packages' |
  sort -u | awk '$3 ~ /^Debian/ && $4 ~ /^bookworm/ {print "deb " $1 " " $2 " main"}')
[ ${#sources[@]} -gt 0 ] || fail "this machine's apt has no source of Debian 12 (bookworm); run apt-get update"
aptopts=()
for file in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do [ -f "$file" ] && aptopts+=("--aptopt=$file"); done
# Long commands run in the background, in a process group of their own, so
# that a signal stops the test at once (bash holds its traps while a command
# in the foreground runs) and the cleanup can end the whole group.
job=
in_background() {
  local status=0
  setsid "$@" &
  job=$!
  wait "$job" || status=$?
  job=
  return "$status"
}
started=$SECONDS
echo "Making a Debian 12 root in $root from: ${sources[*]}"
# g++, cmake and pkg-config build the consumers; man-db reads the manual pages.
in_background mmdebstrap --quiet --variant=apt --include=g++,cmake,make,pkgconf,man-db "${aptopts[@]}" \
  bookworm "$root" "${sources[@]}" >"$packages/root.log" 2>&1 ||
  { tail -20 "$packages/root.log" >&2; fail "mmdebstrap failed (its output: $packages/root.log)"; }
echo "made the root in $((SECONDS - started)) s"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"

mkdir "$root/packages" "$root/examples"
cp "${debs[@]}" "$root/packages/"
cp -r examples/consumer "$root/examples/"
# In the root, as root of a plain shell, with nothing of this machine's environment.
in_root() {
  in_background chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$1"
}
# A check in the root: FAILED with what it printed when it fails.
check() {
  local what=$1
  in_root "$2" >"$packages/check.log" 2>&1 || fail "$what: $(cat "$packages/check.log")"
  echo "ok: $what"
}

started=$SECONDS
check "the three packages install with apt-get install ./*.deb" \
  'apt-get update -qq && cd /packages && apt-get install -y -qq --no-install-recommends ./*.deb >/tmp/install.log 2>&1 ||
     { tail -30 /tmp/install.log; exit 1; }
   for package in libkestrix1 libkestrix-dev kestrix; do
     dpkg-query -W -f="\${Status}\n" $package | grep -qx "install ok installed" || { echo "$package is not installed"; exit 1; }
   done'
echo "installed in $((SECONDS - started)) s"
# What the packages put on the system, for the check after their removal.
in_root 'dpkg-query -L libkestrix1 libkestrix-dev kestrix | sort -u' >"$packages/installed-files.txt"

check "kestrix demo indexes its sample project" \
  'cd /tmp && kestrix demo demo-project >demo.log 2>&1 || { cat demo.log; exit 1; }
   kestrix status demo-project/project.db | grep -E "^Master clips: +[0-9]+: [0-9]+ completed, 0 not yet indexed" ||
     { kestrix status demo-project/project.db; exit 1; }'
check "kestrix --version names the version of the packages" \
  'kestrix --version | grep -qx "kestrix $(dpkg-query -W -f="\${Version}" kestrix) (schema version [0-9]*)" ||
     { kestrix --version; exit 1; }'
check "man kestrix shows the page, with EXAMPLES and FILES" \
  'page=$(MANWIDTH=80 man kestrix 2>&1)
   for heading in NAME SYNOPSIS COMMANDS FILES EXAMPLES "SEE ALSO"; do
     grep -qx "$heading" <<<"$page" || { echo "no $heading in: $page"; exit 1; }
   done
   grep -q "kestrix - keep the search database of a media-editing project" <<<"$page"
   test -f /usr/share/man/man1/kestrix.1.gz'
check "man 5 kestrix-bin shows the page of the bin-description format" \
  'MANWIDTH=80 man 5 kestrix-bin 2>&1 | grep -qx "FIELDS"'
check "the bash completion loads from its standard place and completes commands" \
  'test -f /usr/share/bash-completion/completions/kestrix
   source /usr/share/bash-completion/completions/kestrix
   COMP_WORDS=(kestrix wo); COMP_CWORD=1; _kestrix; [ "${COMPREPLY[*]}" = work ]'
check "the zsh completion is in the place of packaged completions" \
  'test -f /usr/share/zsh/vendor-completions/_kestrix'
check "the systemd unit runs the installed tool as the user kestrix, which exists" \
  'grep -q "^ExecStart=/usr/bin/kestrix work " /lib/systemd/system/kestrix-index@.service
   grep -qx "User=kestrix" /lib/systemd/system/kestrix-index@.service
   getent passwd kestrix | grep -q "^kestrix:" && getent group kestrix >/dev/null'
check "a consumer builds with find_package(Kestrix) and runs" \
  'cmake -S /examples/consumer -B /tmp/consumer >/tmp/cmake.log 2>&1 || { cat /tmp/cmake.log; exit 1; }
   cmake --build /tmp/consumer >>/tmp/cmake.log 2>&1 || { cat /tmp/cmake.log; exit 1; }
   version=$(dpkg-query -W -f="\${Version}" libkestrix1)
   output=$(/tmp/consumer/consumer /tmp/cmake.db)
   grep -qx "Kestrix $version (built with $version)" <<<"$output" && grep -qx "schema version 3" <<<"$output" || { echo "$output"; exit 1; }'
check "a consumer builds with pkg-config --cflags --libs kestrix and runs" \
  'flags=$(pkg-config --cflags --libs kestrix)
   c++ -std=c++17 -fPIC /examples/consumer/main.cpp -o /tmp/pc-consumer $flags
   loaded=$(ldd /tmp/pc-consumer | grep libkestrix || true)
   grep -Eq "libkestrix.so.1 => (/usr)?/lib/$(gcc -print-multiarch)/libkestrix.so.1 " <<<"$loaded" ||
     { echo "it does not load the installed library: ${loaded:-no libkestrix}"; exit 1; }
   output=$(/tmp/pc-consumer /tmp/pc.db)
   grep -qx "schema version 3" <<<"$output" || { echo "$output"; exit 1; }'

check "the packages remove cleanly" \
  'apt-get purge -y -qq kestrix libkestrix-dev libkestrix1 >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; exit 1; }
   ! dpkg-query -W -f="\${Package} \${Status}\n" libkestrix1 libkestrix-dev kestrix 2>/dev/null | grep -v " not-installed$" | grep .'
left=()
while IFS= read -r file; do
  # The directories that other packages share (/usr, /usr/share/man/man1, ...) stay.
  if [ -d "$root$file" ]; then
    if [[ ${file,,} == *kestrix* ]]; then left+=("$file"); fi
  elif [ -L "$root$file" ] || [ -e "$root$file" ]; then
    left+=("$file")
  fi
done <"$packages/installed-files.txt"
[ ${#left[@]} -eq 0 ] || fail "the removed packages left: ${left[*]}"
echo "ok: nothing of the packages is left"
echo "the packages install, work and remove cleanly on a fresh Debian 12 root"
