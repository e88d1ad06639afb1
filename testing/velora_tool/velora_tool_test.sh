#!/bin/sh
# End-to-end check of velora-tool: the program's path for one tool call, through a real process.
set -u
tool="$1"
module="$2"   # the PDF module of the same build
source="$3"   # the source tree, for a PDF to read
convert_module="$4"  # the conversion runner's module of the same build
HOME=$(mktemp -d /tmp/velora-tool-test.XXXXXX)
export HOME
trap 'rm -rf "$HOME"' EXIT
fail=0

expect() {  # $1 = description, $2 = expected, $3 = actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; fail=1
  fi
}

out=$("$tool" '{"name":"run_command","args":{"command":"echo hi"}}'); rc=$?
expect "run_command answer" '{"ok":true,"data":{"exit_code":0,"stderr":"","stdout":"hi\n","success":true}}' "$out"
expect "run_command status" 0 "$rc"

out=$(printf '%s' '{"name":"no_such_tool"}' | "$tool"); rc=$?
expect "unknown name from stdin" '{"ok":false,"error":"Неизвестный tool: no_such_tool"}' "$out"
expect "unknown name status" 0 "$rc"

out=$("$tool" '{"name":"run_command","args":{}}'); rc=$?
expect "tool error as a failed answer" '{"ok":false,"error":"Нужен строковый аргумент command, пришло: ничего"}' "$out"
expect "tool error status" 0 "$rc"

err=$("$tool" '[]' 2>&1 >/dev/null); rc=$?
expect "unreadable request" 'invalid length 0, expected struct ToolRequest with 6 elements' "$err"
expect "unreadable request status" 1 "$rc"

mkdir -p "$HOME/work"
out=$("$tool" "{\"name\":\"run_command\",\"workspace_guard\":\"$HOME/work\",\"args\":{\"command\":\"touch x\",\"cwd\":\"/\"}}")
case "$out" in
  '{"ok":false,"error":"Путь / указывает за пределы'*) ;;
  *) echo "FAIL: folder refusal: $out"; fail=1 ;;
esac

names=$("$tool" --names); rc=$?
expect "names status" 0 "$rc"
expect "read_file among the names" read_file "$(printf '%s\n' "$names" | grep -x read_file)"
expect "names are unique" "$(printf '%s\n' "$names" | wc -l)" "$(printf '%s\n' "$names" | sort -u | wc -l)"

# A call of the tools library is answered without the window system, libvips (loaded at the first
# picture) or the PDF libraries (in the PDF module, loaded at the first PDF call); the others are
# handed, with the request read from standard input, to the runner beside velora-tool.
if ldd "$tool" | grep -q 'libgtk\|libwebkit\|libvips\|libpoppler\|libqpdf'; then
  echo "FAIL: velora-tool loads the window system, the picture library or the PDF libraries"; fail=1
fi
out=$(printf '%s' '{"name":"browser_click","args":{}}' | "$tool" -); rc=$?
expect "handed call status" 0 "$rc"
case "$out" in '{"ok":'*) ;; *) echo "FAIL: handed call from stdin: $out"; fail=1 ;; esac
mkdir -p "$HOME/alone" && cp "$tool" "$HOME/alone/velora-tool"
out=$("$HOME/alone/velora-tool" '{"name":"calc","args":{"expression":"6*7"}}')
expect "calc without the runner" '{"ok":true,"data":{"exact":"42","expression":"6*7","value":42.0}}' "$out"

# The PDF tools through the module: from the build tree, then as installed (the module in the
# "modules" folder beside the program), then from a folder without it, which says so.
pdf="$source/testing/fuzz/regressions/pdf/one-page.pdf"
read_pdf="{\"name\":\"read_pdf\",\"args\":{\"path\":\"$pdf\"}}"
case $("$tool" "$read_pdf") in *'"text":"Hello"'*) ;; *) echo "FAIL: read_pdf through the module"; fail=1 ;; esac
mkdir -p "$HOME/installed/modules" && cp "$tool" "$HOME/installed/velora-tool" && cp "$module" "$HOME/installed/modules/"
case $("$HOME/installed/velora-tool" "$read_pdf") in
  *'"text":"Hello"'*) ;;
  *) echo "FAIL: read_pdf with the module beside the program"; fail=1 ;;
esac
case $("$HOME/alone/velora-tool" "$read_pdf") in
  '{"ok":false,"error":"Инструменты PDF недоступны: нет модуля velora-pdf.so'*) ;;
  *) echo "FAIL: read_pdf without the module"; fail=1 ;;
esac

# A conversion is routed by velora-tool itself (and by velora-tool-convert alone), which start
# without the window system, the web view, mail, sound or the desktop layer, and take qpdf,
# poppler, libvips and libav at their first use: the answers are velora-tool-app's, from the build
# tree and as installed with the module.
dir=$(dirname "$tool")
for runner in "$tool" "$dir/velora-tool-convert"; do
  if [ ! -x "$runner" ]; then
    echo "FAIL: no $runner"; fail=1
  elif ldd "$runner" | grep -q 'libgtk\|libwebkit\|libjavascriptcore\|libX11\|libgmime\|libportaudio\|libsoup\|libsecret\|libav\|libvips\|libpoppler\|libqpdf'; then
    echo "FAIL: $runner loads libraries a conversion does not need at its start"; fail=1
  fi
done
app="$dir/velora-tool-app"
# velora-tool and velora-tool-convert open the tools library's own libraries (OpenSSL, ICU,
# libxlsxwriter, libzip, re2, expat, pugixml) at the first call that needs each: neither needs them
# at its start, calc and a 7z conversion load none of them, and the calls that do answer as
# velora-tool-app, which links them, answers.
own='libcrypto\|libssl\|libicu\|libxlsxwriter\|libzip\.\|libre2\|libpugixml\|libexpat'
if [ "$(uname -m)" = x86_64 ]; then
  for runner in "$tool" "$dir/velora-tool-convert"; do
    expect "libraries $(basename "$runner") needs at its start" "" "$(ldd "$runner" | grep -o "$own" | sort -u | tr '\n' ' ')"
  done
  mkdir -p "$HOME/own/folder" "$HOME/own/out" && seq 1 1000 > "$HOME/own/folder/n.txt"
  for request in '{"name":"calc","args":{"expression":"6*7"}}' \
                 "{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/own/folder\",\"format\":\"7z\",\"output\":\"$HOME/own/out\"}}"; do
    loaded=$(LD_DEBUG=files "$tool" "$request" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\).*/\1/p' | grep -o "$own" | sort -u | tr '\n' ' ')
    expect "libraries velora-tool loads for $request" "" "$loaded"
  done
  mkdir -p "$HOME/own/read/a" "$HOME/own/read/b" "$HOME/own/light" "$HOME/own/full"
  printf '\317\360\350\342\345\362, \354\350\360\n' > "$HOME/own/read/a/win.txt"  # "Привет, мир" in windows-1251
  printf 'same' > "$HOME/own/read/a/1.bin" && printf 'same' > "$HOME/own/read/b/2.bin"
  r="$HOME/own/read"
  for request in "{\"name\":\"read_file\",\"args\":{\"path\":\"$r/a/win.txt\"}}" \
                 "{\"name\":\"search_files\",\"args\":{\"path\":\"$r\",\"pattern\":\"*.bin\"}}" \
                 "{\"name\":\"find_duplicates\",\"args\":{\"path\":\"$r\"}}" \
                 '{"name":"create_docx","args":{"path":"@DIR@/d.docx","paragraphs":["Заголовок","Текст"]}}' \
                 '{"name":"read_docx","args":{"path":"@DIR@/d.docx"}}' \
                 '{"name":"create_archive","args":{"paths":["@DIR@/d.docx"],"destination":"@DIR@/d.zip"}}'; do
    want=$("$app" "$(printf '%s' "$request" | sed "s|@DIR@|$HOME/own/full|g")" | sed "s|$HOME/own/full/|DIR/|g")
    got=$("$tool" "$(printf '%s' "$request" | sed "s|@DIR@|$HOME/own/light|g")" | sed "s|$HOME/own/light/|DIR/|g")
    expect "velora-tool as velora-tool-app: $request" "$want" "$got"
    case "$got" in '{"ok":true'*) ;; *) echo "FAIL: $request: $got"; fail=1 ;; esac
  done
  expect "the text read in windows-1251" 1 "$("$tool" "{\"name\":\"read_file\",\"args\":{\"path\":\"$r/a/win.txt\"}}" | grep -c '"content":"Привет, мир\\n"')"
  # Without a loadable OpenSSL, calc still answers, and a call of a family that needs it is
  # answered with the reason before it starts.
  mkdir -p "$HOME/own/broken" && echo 'not a library' > "$HOME/own/broken/libcrypto.so.3"
  expect "calc without a loadable libcrypto" '{"ok":true,"data":{"exact":"42","expression":"6*7","value":42.0}}' \
         "$(LD_LIBRARY_PATH="$HOME/own/broken" "$tool" '{"name":"calc","args":{"expression":"6*7"}}')"
  out=$(LD_LIBRARY_PATH="$HOME/own/broken" "$tool" "{\"name\":\"find_duplicates\",\"args\":{\"path\":\"$r\"}}"); rc=$?
  # (libzip needs libcrypto too: whichever is loaded first names it.)
  case "$rc:$out" in
    0:'{"ok":false,"error":"Библиотека '*' не загружается: '*'libcrypto.so.3'*) ;;
    *) echo "FAIL: find_duplicates without a loadable libcrypto: $rc $out"; fail=1 ;;
  esac
  # Without a loadable libzip, a Word document is refused by each runner with the reason, and
  # nothing is written: neither the document nor a temporary beside it. A Word result of a
  # conversion needs libzip only at its end, inside the call: it is answered the same way, and its
  # work is removed.
  echo 'not a library' > "$HOME/own/broken/libzip.so.4"
  printf '# Заметка\n\nТекст.\n' > "$HOME/own/note.md"
  for runner in "$tool" "$app" "$dir/velora-tool-convert"; do
    rm -rf "$HOME/own/nozip" && mkdir -p "$HOME/own/nozip"
    if [ "$runner" = "$dir/velora-tool-convert" ]; then
      request="{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/own/note.md\",\"format\":\"docx\",\"output\":\"$HOME/own/nozip\"}}"
    else
      request="{\"name\":\"create_docx\",\"args\":{\"path\":\"$HOME/own/nozip/d.docx\",\"paragraphs\":[\"Текст\"]}}"
    fi
    out=$(LD_LIBRARY_PATH="$HOME/own/broken" "$runner" "$request"); rc=$?
    case "$rc:$out" in
      0:'{"ok":false,"error":"Библиотека libzip.so.4 не загружается: '*'libzip.so.4'*) ;;
      *) echo "FAIL: $(basename "$runner") without a loadable libzip: $rc $out"; fail=1 ;;
    esac
    expect "what $(basename "$runner") left without a loadable libzip" "" "$(ls -A "$HOME/own/nozip")"
  done
  if command -v pandoc >/dev/null; then
    expect "what the conversion left beside its source" "note.md" "$(ls -A "$HOME/own" | grep '^note\|^\.velora')"
  fi
fi
# velora-tool-app starts without the web view, the window toolkit, libav, libvips, poppler, mail,
# sound, the secret store or X11, and opens each library at the first call that needs it: a call
# needing none loads none of them, and a workbook (libxlsxwriter) answers as the light runner's.
heavy='libwebkit2gtk\|libjavascriptcoregtk\|libgtk-3\|libgdk-3\|libcairo\.\|libav\(format\|codec\|util\)\|libvips\|libpoppler\|libgmime\|libportaudio\|libsoup\|libsecret\|libcurl\|libX11\.\|libnotify\|libayatana\|libxlsxwriter'
calc='{"name":"calc","args":{"expression":"6*7"}}'
# (The stubs are built for x86-64; elsewhere the runner links its libraries the ordinary way.)
stubbed=$([ "$(uname -m)" = x86_64 ] && echo yes)
if [ -n "$stubbed" ]; then
  loaded=$(LD_DEBUG=files "$app" "$calc" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\).*/\1/p' | sort -u | grep "$heavy" | tr '\n' ' ')
  expect "libraries velora-tool-app loads for calc" "" "$loaded"
fi
expect "calc through velora-tool-app" '{"ok":true,"data":{"exact":"42","expression":"6*7","value":42.0}}' "$("$app" "$calc")"
book() { printf '{"name":"create_xlsx","args":{"path":"%s","sheets":[{"name":"Лист","headers":["a"],"rows":[[1],[2.5]]}]}}' "$1"; }
mkdir -p "$HOME/light" "$HOME/full"
want=$("$tool" "$(book "$HOME/light/книга.xlsx")" | sed "s|$HOME/light/|DIR/|g")
got=$("$app" "$(book "$HOME/full/книга.xlsx")" | sed "s|$HOME/full/|DIR/|g")
expect "a workbook through velora-tool-app" "$want" "$got"
case "$got" in '{"ok":true'*) ;; *) echo "FAIL: workbook answer: $got"; fail=1 ;; esac
expect "the same workbook" "$(unzip -p "$HOME/light/книга.xlsx" xl/worksheets/sheet1.xml)" \
       "$(unzip -p "$HOME/full/книга.xlsx" xl/worksheets/sheet1.xml)"
# A mail call without a mailbox, and a desktop call without a display, which opens X11 to find none.
expect "email_accounts through velora-tool-app" '{"ok":true,"data":{"accounts":[],"connect":"email_connect"}}' \
       "$("$app" '{"name":"email_accounts","args":{}}')"
click='{"name":"mouse_click","args":{"x":1,"y":1}}'
case $(env -u DISPLAY "$app" "$click") in
  '{"ok":false,"error":"Нет доступа к X-дисплею'*) ;;
  *) echo "FAIL: mouse_click without a display through velora-tool-app"; fail=1 ;;
esac
if [ -n "$stubbed" ]; then
  # (Opened by itself or with the toolkit that needs it, once.)
  opened=$(env -u DISPLAY LD_DEBUG=files "$app" "$click" 2>&1 >/dev/null | grep -c 'file=libX11\.so.*\(dynamically loaded\|needed by\)')
  expect "X11 opened at the desktop call" 1 "$opened"
fi
# A library that cannot be loaded stops only the calls that need it, each answered with the reason.
if [ -n "$stubbed" ]; then
  mkdir -p "$HOME/broken" && echo 'not a library' > "$HOME/broken/libxlsxwriter.so.4"
  expect "calc without a loadable libxlsxwriter" '{"ok":true,"data":{"exact":"42","expression":"6*7","value":42.0}}' \
         "$(LD_LIBRARY_PATH="$HOME/broken" "$app" "$calc")"
  out=$(LD_LIBRARY_PATH="$HOME/broken" "$app" "$(book "$HOME/broken.xlsx")"); rc=$?
  case "$rc:$out" in
    0:'{"ok":false,"error":"Библиотека libxlsxwriter.so.4 не загружается: '*) ;;
    *) echo "FAIL: a workbook without a loadable libxlsxwriter: $rc $out"; fail=1 ;;
  esac
  [ ! -e "$HOME/broken.xlsx" ] || { echo "FAIL: a workbook was written without libxlsxwriter"; fail=1; }
  # A mail call without a loadable GMime, as a machine without the package would have it.
  echo 'not a library' > "$HOME/broken/libgmime-3.0.so.0"
  out=$(LD_LIBRARY_PATH="$HOME/broken" "$app" '{"name":"email_accounts","args":{}}'); rc=$?
  case "$rc:$out" in
    0:'{"ok":false,"error":"Библиотека libgmime-3.0.so.0 не загружается: '*) ;;
    *) echo "FAIL: email_accounts without a loadable GMime: $rc $out"; fail=1 ;;
  esac
fi

if command -v ffmpeg >/dev/null && command -v convert >/dev/null; then
  mkdir -p "$HOME/conv"
  convert -size 64x48 xc:'#3366cc' "$HOME/conv/page.png"
  ffmpeg -v error -f lavfi -i sine=duration=1 "$HOME/conv/tone.wav"
  for request in "{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/conv/page.png\",\"format\":\"pdf\",\"output\":\"@OUT@\"}}" \
                 "{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/conv/tone.wav\",\"format\":\"mp3\",\"output\":\"@OUT@\"}}" \
                 "{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/conv/missing.png\",\"format\":\"pdf\"}}"; do
    rm -rf "$HOME/out"; mkdir -p "$HOME/out"
    # The seconds a conversion took are the only figure that may differ.
    want=$("$dir/velora-tool-app" "$(printf '%s' "$request" | sed "s|@OUT@|$HOME/out|")" | sed 's/"seconds":[0-9]*/"seconds":S/')
    rm -rf "$HOME/out"; mkdir -p "$HOME/out"
    got=$("$tool" "$(printf '%s' "$request" | sed "s|@OUT@|$HOME/out|")" | sed 's/"seconds":[0-9]*/"seconds":S/')
    expect "conversion through velora-tool: $request" "$want" "$got"
    rm -rf "$HOME/out"; mkdir -p "$HOME/out"
    got=$("$dir/velora-tool-convert" "$(printf '%s' "$request" | sed "s|@OUT@|$HOME/out|")" | sed 's/"seconds":[0-9]*/"seconds":S/')
    expect "conversion through velora-tool-convert: $request" "$want" "$got"
    case "$request:$got" in *missing.png*:'{"ok":false,'*|*:'{"ok":true,'*) ;; *) echo "FAIL: conversion answer: $got"; fail=1 ;; esac
  done
  mkdir -p "$HOME/inst/modules" && cp "$tool" "$HOME/inst/" && cp "$convert_module" "$HOME/inst/modules/"
  rm -rf "$HOME/out"; mkdir -p "$HOME/out"
  case $("$HOME/inst/velora-tool" "{\"name\":\"convert_file\",\"args\":{\"path\":\"$HOME/conv/page.png\",\"format\":\"pdf\",\"output\":\"$HOME/out\"}}") in
    '{"ok":true'*) ;;
    *) echo "FAIL: png to pdf with the module beside the installed velora-tool"; fail=1 ;;
  esac
fi

# On a Russian desktop the system's error texts still come in the C locale's words.
if locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  echo x > "$HOME/plain"
  out=$(LC_ALL= LANG=ru_RU.UTF-8 "$tool" "{\"name\":\"read_file\",\"args\":{\"path\":\"$HOME/plain/x\"}}")
  expect "error text on a Russian desktop" '{"ok":false,"error":"Not a directory (os error 20)"}' "$out"
fi

[ -s "$HOME/.velora/logs/native-trace.log" ] || { echo "FAIL: no trace log under HOME"; fail=1; }
exit $fail
