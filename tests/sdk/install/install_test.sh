#!/usr/bin/env bash
# Installs the SDK from a build tree into a temporary prefix and builds an
# outside C program against it with the C compiler and pkg-config only,
# once with the shared and once with the static library; both must register
# with the fake daemon program. A program that asks for two SDK builds must
# fail to link (static) or stop with a clear message (shared).
# Usage: install_test.sh <build dir> <C compiler> <fake_daemon program> <source dir>
set -euo pipefail
build=$1 cc=$2 fake_daemon=$3 src=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/aw-install.XXXXXX")
daemon_pid=
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$daemon_pid" ]; then wait "$daemon_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
# The installed tree is moved before use: its pkg-config files must not
# depend on where it was installed.
mv "$work/prefix" "$work/moved"
pc=$(dirname "$(find "$work/moved" -name zym2-client.pc)")
export PKG_CONFIG_PATH=$pc
libdir=$(pkg-config --variable=libdir zym2-client)
[ -e "$libdir/libzym2_client.so.2" ] || fail "no libzym2_client.so.2 in $libdir"
for build_name in client daemon direct; do
    [ -e "$libdir/libzym2_$build_name.a" ] || fail "no libzym2_$build_name.a"
    pkg-config --exists "zym2-$build_name" || fail "no zym2-$build_name.pc"
done

app=$src/outside_app.c
# shellcheck disable=SC2046
"$cc" -o "$work/app_shared" "$app" $(pkg-config --cflags --libs zym2-client) ||
    fail "shared link"
# shellcheck disable=SC2046
"$cc" -static -o "$work/app_static" "$app" $(pkg-config --static --cflags --libs zym2-client) \
    2>"$work/static.log" || { cat "$work/static.log"; fail "static link"; }

# The fake daemon serves until its standard input closes.
mkfifo "$work/daemon_in"
"$fake_daemon" <"$work/daemon_in" >"$work/daemon_out" &
daemon_pid=$!
exec 3>"$work/daemon_in"
for _ in $(seq 100); do
    grep -q listening "$work/daemon_out" && break
    sleep 0.05
done
read -r _ id_field _ <"$work/daemon_out" || fail "the fake daemon did not start"
export amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=${id_field#id=}
export AW_ROOT=$work

LD_LIBRARY_PATH=$libdir "$work/app_shared" || fail "shared program"
# Read whole first: grep -q stops at the match, and with pipefail the
# writer's SIGPIPE would fail the check.
libs=$(LD_LIBRARY_PATH=$libdir ldd "$work/app_shared")
grep -qF "libzym2_client.so.2 => $libdir/" <<<"$libs" ||
    fail "the shared program does not use the installed library"
"$work/app_static" || fail "static program"

# Two builds: the static link fails on the duplicate definitions...
# shellcheck disable=SC2046
if "$cc" -static -o "$work/two_static" "$app" \
    $(pkg-config --static --cflags --libs zym2-client zym2-direct) >"$work/two.log" 2>&1; then
    fail "a program with two static SDK builds linked"
fi
grep -q "multiple definition of .Zym2" "$work/two.log" ||
    { cat "$work/two.log"; fail "no duplicate definitions"; }
# ...and the shared libraries refuse to run together.
# shellcheck disable=SC2046
"$cc" -o "$work/two_shared" "$app" $(pkg-config --cflags --libs zym2-client zym2-direct)
if LD_LIBRARY_PATH=$libdir "$work/two_shared" >"$work/two_run.log" 2>&1; then
    fail "a program with two shared SDK builds ran"
fi
grep -q "loads more than one SDK build (client and direct)" "$work/two_run.log" ||
    { cat "$work/two_run.log"; fail "no clear message for two builds"; }
echo "install test passed"
