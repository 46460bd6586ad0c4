#!/usr/bin/env bash
# The install: cmake --install to a scratch prefix puts the two programs, the
# help file, the two manual pages and the licence under that prefix and
# nowhere else; the installed qbxtool runs from the prefix's bin/, both
# manual pages read with man -l, and the installed qbxutils, started under
# tmux in a folder with no help file and with no help file along PATH, finds
# its help beside itself (share/qbxutils). The install manifest uninstalls it
# all (the build's own manifest is left as it was). Then cpack makes the
# Debian package of the same files under /usr.
source "$(dirname "$0")/lib.sh"
e2e_setup install
for tool in cmake cpack man dpkg-deb; do
  command -v "$tool" >/dev/null || fail "no $tool"
done
prefix="$work/prefix"
manifest="$work/install_manifest.txt"

# The install writes its manifest into the build directory: the one of a
# real install made from it is put back afterwards, so that it still
# uninstalls what it names.
saved_manifest=""
if [ -f "$BIN/install_manifest.txt" ]; then
  saved_manifest="$work/saved_manifest.txt"
  cp "$BIN/install_manifest.txt" "$saved_manifest" || fail "cannot keep the build's install manifest"
fi
put_back_manifest() {
  if [ -n "$saved_manifest" ]; then cp "$saved_manifest" "$BIN/install_manifest.txt"; else rm -f "$BIN/install_manifest.txt"; fi
}
trap 'put_back_manifest; e2e_cleanup' EXIT

cmake --install "$BIN" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
cp "$BIN/install_manifest.txt" "$manifest" || fail "no install manifest"
for f in bin/qbxutils bin/qbxtool share/qbxutils/QBXHELP.HLP share/man/man1/qbxutils.1 share/man/man1/qbxtool.1 \
  share/doc/qbxutils/LICENSE; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/qbxutils" ] && [ -x "$prefix/bin/qbxtool" ] || fail "the programs are not executable"
while read -r f; do
  case "$f" in "$prefix"/*) ;; *) fail "installed outside the prefix: $f" ;; esac
done <"$manifest"
cmp -s "$prefix/share/qbxutils/QBXHELP.HLP" "$BIN/QBXHELP.HLP" || fail "the installed help file differs"

# --- The installed qbxtool ----------------------------------------------------------
version=$("$prefix/bin/qbxtool" --version) || fail "qbxtool --version failed"
[[ "$version" =~ ^qbxtool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qbxtool --version: $version"
mkdir "$work/data"
"$prefix/bin/qbxtool" sample --records 20 "$work/data/try it.db" || fail "the installed qbxtool cannot make a sample"
"$prefix/bin/qbxtool" verify "$work/data/try it.db" >/dev/null || fail "the installed qbxtool rejects its sample"

# --- Both manual pages --------------------------------------------------------------
for page in qbxutils qbxtool; do
  MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" >"$work/$page.txt" 2>"$work/$page.err" ||
    fail "man -l $page.1: $(cat "$work/$page.err")"
  [ ! -s "$work/$page.err" ] || fail "man -l $page.1 warns: $(cat "$work/$page.err")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" "$work/$page.txt" || fail "$page.1 has no $section"
  done
done
for word in QBX_DRIVES QBX_PRINTER QBXHELP.HLP F1 Esc; do
  grep -q "$word" "$work/qbxutils.txt" || fail "qbxutils.1 does not mention $word"
done
for word in --force --quiet --format=text "No such file or directory" "usage error"; do
  grep -qF -- "$word" "$work/qbxtool.txt" || fail "qbxtool.1 does not mention $word"
done
version_line=$(tail -n 1 "$work/qbxtool.txt")
[[ "$version_line" == *"qbxutils ${version#qbxtool }"* ]] || fail "qbxtool.1 is not of version ${version#qbxtool }"

# --- The installed qbxutils finds its help beside itself ------------------------------
mkdir "$work/elsewhere"
QBXUTILS="$prefix/bin/qbxutils"
start_program --in "$work/elsewhere" --env "PATH=/usr/bin:/bin"
tm send-keys -t qbx F1
wait_for "The file name" || fail "the installed qbxutils did not find its help"
expect_cells 3 20 "│ Type the name of the Quillbox database file to work on,"
tm send-keys -t qbx Escape
wait_gone "The file name" || fail "Esc did not close the help"
tm send-keys -t qbx Escape
wait_exit || fail "the installed qbxutils did not end"
expect_status 0

# --- Uninstall: the manifest names every file --------------------------------------------
xargs rm <"$manifest" || fail "uninstall failed"
[ -z "$(find "$prefix" -type f)" ] || fail "left after uninstall: $(find "$prefix" -type f)"

# --- The Debian package ------------------------------------------------------------------
cpack -G DEB -B "$work/package" --config "$BIN/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work/package"/qbxutils_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb: $(cat "$work/cpack.log")"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.files"
for f in ./usr/bin/qbxutils ./usr/bin/qbxtool ./usr/share/qbxutils/QBXHELP.HLP ./usr/share/man/man1/qbxutils.1 \
  ./usr/share/man/man1/qbxtool.1; do
  grep -qx -- "$f" "$work/deb.files" || fail "the package lacks $f"
done
dpkg-deb -f "$deb" Depends | grep -q libncursesw6 || fail "the package does not depend on ncurses: $(dpkg-deb -f "$deb" Depends)"

echo "PASS"
