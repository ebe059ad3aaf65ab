# Sourced by the tests that install the build into a prefix of their own.
# cmake --install lists what it installed in BUILD_DIR/install_manifest.txt,
# which "cmake --build BUILD_DIR --target uninstall" reads: a test's install
# must not take the place of the list of the user's own install (scripts/demo
# into /usr/local, say).
#   install_into BUILD_DIR PREFIX [KEEP]   KEEP: leave the test's list in place
install_into() {
  local build_dir=$1 prefix=$2 keep=${3:-} manifest=$1/install_manifest.txt saved status=0
  saved=$(mktemp)
  if [ -f "$manifest" ]; then cp -p "$manifest" "$saved"; else rm -f "$saved"; fi
  cmake --install "$build_dir" --prefix "$prefix" >/dev/null || status=$?
  if [ -n "$keep" ] && [ "$status" -eq 0 ]; then
    # Put back by restore_install_list.
    kept_install_list=$saved
    install_list_kept=1
    return 0
  fi
  if [ -f "$saved" ]; then mv "$saved" "$manifest"; else rm -f "$manifest"; fi
  return "$status"
}
# Puts back the list that install_into BUILD_DIR PREFIX keep set aside, if
# it did (safe to call again, and from an exit trap).
restore_install_list() {
  local manifest=$1/install_manifest.txt
  [ -n "${install_list_kept:-}" ] || return 0
  if [ -f "$kept_install_list" ]; then mv "$kept_install_list" "$manifest"; else rm -f "$manifest"; fi
  install_list_kept=
}
