#!/bin/sh
# The first-call stubs (cmake/first_call_stubs.py) on a program of their own: the stubbed program
# starts without GLib and prints what the ordinarily linked one prints, and a program that reads
# one of GLib's variables is refused. With a GLib that cannot be loaded, a program that names its
# own answer gives it (both for a load asked for in advance and for one at a call), and one that
# does not aborts with the reason.
set -u
python="$1"
script="$2"
stubbed="$3"   # first_call_fixture.c with GLib stubbed
linked="$4"    # the same linked the ordinary way
reads_data="$5"  # the same reading g_utf8_skip, linked the ordinary way
answers="$6"   # the stubbed program that loads GLib first and answers a failure itself
dir=$(mktemp -d /tmp/first-call-stubs.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail=0

"$python" "$script" check --program "$stubbed" glib-2.0 gobject-2.0 gio-2.0 || fail=1
loaded=$(LD_DEBUG=files "$stubbed" 2>&1 >/dev/null | grep 'file=libglib-2\.0' | grep -c 'dynamically loaded')
[ "$loaded" = 1 ] || { echo "FAIL: GLib was not opened once at the first call ($loaded)"; fail=1; }
want=$("$linked"); got=$("$stubbed"); rc=$?
[ "$rc" = 0 ] || { echo "FAIL: the stubbed program ended with $rc"; fail=1; }
[ "$(printf '%s\n' "$want" | wc -l)" = 8 ] || { echo "FAIL: the linked program printed: $want"; fail=1; }
[ "$want" = "$got" ] || { echo "FAIL: the stubbed program printed"; echo "$got"; echo "instead of"; echo "$want"; fail=1; }

if "$python" "$script" generate --program "$reads_data" --output "$dir/stubs.c" glib-2.0 2>"$dir/err"; then
  echo "FAIL: stubs made for a program that reads g_utf8_skip"; fail=1
fi
grep -q 'g_utf8_skip (libglib-2\.0\.so\.0)' "$dir/err" || { echo "FAIL: refusal without the variable's name: $(cat "$dir/err")"; fail=1; }
[ ! -e "$dir/stubs.c" ] || { echo "FAIL: a refused program left stubs behind"; fail=1; }
want_answers=$(printf 'loaded\n%s' "$want")
[ "$("$answers")" = "$want_answers" ] || { echo "FAIL: the answering program printed: $("$answers")"; fail=1; }
mkdir "$dir/broken"
: >"$dir/broken/libglib-2.0.so.0"
out=$(LD_LIBRARY_PATH="$dir/broken" "$answers" 2>&1); rc=$?
[ "$rc" = 7 ] || { echo "FAIL: the answering program ended with $rc: $out"; fail=1; }
printf '%s\n' "$out" | grep -q "^not loaded: libglib-2\.0\.so\.0: .*file too short" ||
  { echo "FAIL: the load asked for in advance did not say why: $out"; fail=1; }
printf '%s\n' "$out" | grep -q "^answered: libglib-2\.0\.so\.0: .*file too short" ||
  { echo "FAIL: the call did not get the program's answer: $out"; fail=1; }
out=$(LD_LIBRARY_PATH="$dir/broken" "$stubbed" 2>&1); rc=$?
[ "$rc" = 134 ] || { echo "FAIL: without an answer of its own the program ended with $rc: $out"; fail=1; }
printf '%s\n' "$out" | grep -q "cannot load libglib-2\.0\.so\.0, which .* needs: .*file too short" ||
  { echo "FAIL: the abort did not say why: $out"; fail=1; }
exit $fail
