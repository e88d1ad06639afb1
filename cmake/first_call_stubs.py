#!/usr/bin/env python3
"""Loads a program's shared libraries at their first call instead of at its start.

`generate` reads what a program, linked the ordinary way, imports from each of the named
libraries and writes one C source with a stub for every one of those functions. Linked in its
place (with --as-needed, so the libraries drop out of the program's needs), the first call of any
stub of a library opens that library with dlopen, fills the library's whole address table with
dlsym and jumps on; every later call jumps straight through the table.

Only functions can be stubbed this way: a variable the program reads from a library has to be in
place when the program starts. So a named library the program imports any data from stops the
build with the names, instead of being half-stubbed.

`check` fails when a linked program still needs one of the named libraries at its start.

x86-64 only (the stubs are a few instructions of assembly each).
"""
import argparse
import os
import re
import subprocess
import sys

SYMBOL_LINE = re.compile(
    r"^\s*\d+:\s+([0-9a-fA-F]+)\s+(\S+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)\s+(\S+?)(?:\s+\(\d+\))?\s*$")
CODE_TYPES = {"FUNC", "IFUNC", "GNU_IFUNC"}


# readelf's and ldd's own words ("Shared library:", the table's headings) are translated on a
# Russian desktop, where the patterns below would find nothing: they are read in the C locale.
PLAIN_ENV = {**os.environ, "LC_ALL": "C"}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True,
                          env=PLAIN_ENV).stdout


def dynamic_symbols(path):
    """(name, version or None, default version?, type, defined?) of every dynamic symbol."""
    out = []
    for line in readelf("--dyn-syms", path).splitlines():
        m = SYMBOL_LINE.match(line)
        if not m:
            continue
        _value, _size, kind, bind, _vis, ndx, full = m.groups()
        if bind not in ("GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE") or not full:
            continue
        if "@@" in full:
            name, version, default = *full.split("@@", 1), True
        elif "@" in full:
            name, version, default = *full.split("@", 1), False
        else:
            name, version, default = full, None, True
        out.append((name, version, default, kind, ndx != "UND"))
    return out


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path))


def library_paths(program):
    """soname -> file, as the dynamic loader finds the program's libraries."""
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True, env=PLAIN_ENV).stdout
    paths = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\S+)\s+=>\s+(\S+)\s+\(", line)
        if m:
            paths[m.group(1)] = m.group(2)
    return paths


def sonames(order, stems):
    """The needed libraries named by their stems ("gtk-3" for libgtk-3.so.0), in stem order."""
    found = []
    for stem in stems:
        pattern = re.compile(r"^lib" + re.escape(stem) + r"\.so(\.[0-9.]+)?$")
        found += [lib for lib in order if pattern.match(lib) and lib not in found]
    return found


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate(args):
    program = args.program
    order = needed(program)
    wanted = sonames(order, args.library)
    missing = [stem for stem in args.library if not sonames(order, [stem])]
    if missing:
        # A library the program no longer needs has nothing to stub; the list is only longer.
        print(f"note: {os.path.basename(program)} does not need {', '.join(missing)}", file=sys.stderr)
    paths = library_paths(program)

    # Who defines what, in the order the loader searches (the program's needed libraries in turn).
    exports = {}
    for lib in order:
        path = paths.get(lib)
        if not path:
            continue
        for name, version, default, kind, defined in dynamic_symbols(path):
            if not defined:
                continue
            exports.setdefault((name, version), (lib, kind))
            if default:
                exports.setdefault((name, None), (lib, kind))

    stubs = {lib: [] for lib in wanted}
    data = []
    for name, version, _default, kind, defined in dynamic_symbols(program):
        found = exports.get((name, version)) or exports.get((name, None))
        if not found or found[0] not in stubs:
            continue
        lib, lib_kind = found
        if defined:
            # Defined in the program and the library alike: a variable copied into the program at
            # its start, or one of the program's own functions the library calls back.
            if kind not in CODE_TYPES:
                data.append(f"{name} ({lib})")
            continue
        if lib_kind not in CODE_TYPES:
            data.append(f"{name} ({lib})")
            continue
        stubs[lib].append((name, version))
    if data:
        sys.exit("these libraries cannot load at their first call, the program reads their variables: "
                 + ", ".join(sorted(data)))

    libs = [lib for lib in wanted if stubs[lib]]
    symbols = [(i, name, version) for i, lib in enumerate(libs) for name, version in sorted(set(stubs[lib]))]
    first = []
    for i, _lib in enumerate(libs):
        first.append(next(k for k, s in enumerate(symbols) if s[0] == i))
    first.append(len(symbols))

    c = []
    c.append(f"// Generated by cmake/first_call_stubs.py from {os.path.basename(program)}; do not edit.")
    c.append("// Each stub jumps through its slot of the table; an empty slot opens the stub's library first.")
    c.append("#define _GNU_SOURCE")
    c.append("#include <dlfcn.h>\n#include <errno.h>\n#include <pthread.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n")
    c.append(f"static const char* const velora_fc_libraries[{len(libs) or 1}] = {{"
             + ", ".join(c_string(lib) for lib in libs) + "};")
    c.append(f"static const unsigned velora_fc_first[{len(libs) + 1}] = {{" + ", ".join(map(str, first)) + "};")
    c.append("struct velora_fc_symbol { const char* name; const char* version; unsigned library; };")
    c.append(f"static const struct velora_fc_symbol velora_fc_symbols[{len(symbols) or 1}] = {{")
    for lib_index, name, version in symbols:
        c.append(f"  {{{c_string(name)}, {c_string(version) if version else 'NULL'}, {lib_index}}},")
    c.append("};")
    c.append(f"__attribute__((visibility(\"hidden\"))) void* velora_fc_table[{len(symbols) or 1}];")
    c.append(r"""static pthread_mutex_t velora_fc_lock = PTHREAD_MUTEX_INITIALIZER;

/* What the program does when a library cannot be loaded at a call: it may answer in its own way
   and end (it does not return). Without it the reason goes to standard error and the program
   aborts. */
extern void velora_fc_failed(const char* library, const char* why) __attribute__((weak));

/* Opens the library and fills its part of the table, under the lock; the reason in `why` when it
   cannot be loaded or lacks a function the program calls. */
static int velora_fc_open(unsigned library, char* why, size_t size) {
  const char* soname = velora_fc_libraries[library];
  if (__atomic_load_n(&velora_fc_table[velora_fc_first[library]], __ATOMIC_ACQUIRE)) return 1;
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_GLOBAL);
  if (!handle) {
    const char* error = dlerror();
    snprintf(why, size, "%s", error ? error : "dlopen failed");
    return 0;
  }
  /* Every function is looked up before any is published: a library is loaded whole or not at all. */
  for (unsigned i = velora_fc_first[library]; i < velora_fc_first[library + 1]; ++i) {
    const struct velora_fc_symbol* s = &velora_fc_symbols[i];
    if (!(s->version ? dlvsym(handle, s->name, s->version) : dlsym(handle, s->name))) {
      snprintf(why, size, "%s has no %s%s%s", soname, s->name, s->version ? "@" : "", s->version ? s->version : "");
      return 0;
    }
  }
  /* The first slot last: it tells that the library's slots are all filled. */
  for (unsigned i = velora_fc_first[library + 1]; i-- > velora_fc_first[library];) {
    const struct velora_fc_symbol* s = &velora_fc_symbols[i];
    void* found = s->version ? dlvsym(handle, s->name, s->version) : dlsym(handle, s->name);
    __atomic_store_n(&velora_fc_table[i], found, __ATOMIC_RELEASE);
  }
  return 1;
}

__attribute__((visibility("hidden"), used)) void* velora_fc_resolve(unsigned long index) {
  pthread_mutex_lock(&velora_fc_lock);
  void* address = __atomic_load_n(&velora_fc_table[index], __ATOMIC_ACQUIRE);
  if (!address) {
    const unsigned library = velora_fc_symbols[index].library;
    char why[1024];
    if (!velora_fc_open(library, why, sizeof why)) {
      pthread_mutex_unlock(&velora_fc_lock);
      if (velora_fc_failed) velora_fc_failed(velora_fc_libraries[library], why);
      fprintf(stderr, "%s: cannot load %s, which %s needs: %s\n", program_invocation_short_name,
              velora_fc_libraries[library], velora_fc_symbols[index].name, why);
      abort();
    }
    address = velora_fc_table[index];
  }
  pthread_mutex_unlock(&velora_fc_lock);
  return address;
}

/* Loads now every library of the set whose name is lib<stem>.so or lib<stem>.so.N: 1 when each
   loaded (or none is in the set: the program links it the ordinary way, or does not need it),
   else 0 with the library's name in `library` and the reason in `why`. */
__attribute__((visibility("hidden"))) int velora_fc_load(const char* stem, const char** library, char* why,
                                                         unsigned long size) {
  const size_t length = strlen(stem);
  int loaded = 1;
  pthread_mutex_lock(&velora_fc_lock);
  for (unsigned i = 0; i < sizeof velora_fc_libraries / sizeof velora_fc_libraries[0] && loaded; ++i) {
    const char* soname = velora_fc_libraries[i];
    if (!soname || strncmp(soname, "lib", 3) != 0 || strncmp(soname + 3, stem, length) != 0 ||
        strncmp(soname + 3 + length, ".so", 3) != 0 || (soname[6 + length] && soname[6 + length] != '.'))
      continue;
    if (!velora_fc_open(i, why, size)) {
      *library = soname;
      loaded = 0;
    }
  }
  pthread_mutex_unlock(&velora_fc_lock);
  return loaded;
}
""")
    # The shared path saves every register a call may carry arguments in (and %al, the vector
    # count of a variadic call), keeps the stack 16-byte aligned across the call, and jumps to the
    # resolved function with the caller's return address still on top, as if called directly.
    asm = [".pushsection .text",
           ".p2align 4",
           ".type velora_fc_common,@function",
           "velora_fc_common:",
           "  push %rbp", "  mov %rsp, %rbp",
           "  push %rdi", "  push %rsi", "  push %rdx", "  push %rcx",
           "  push %r8", "  push %r9", "  push %rax", "  push %r10",
           "  sub $128, %rsp"]
    asm += [f"  movdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
    asm += ["  mov %r11, %rdi", "  call velora_fc_resolve", "  mov %rax, %r11"]
    asm += [f"  movdqu {16 * k}(%rsp), %xmm{k}" for k in range(8)]
    asm += ["  add $128, %rsp",
            "  pop %r10", "  pop %rax", "  pop %r9", "  pop %r8",
            "  pop %rcx", "  pop %rdx", "  pop %rsi", "  pop %rdi",
            "  pop %rbp", "  jmp *%r11",
            ".size velora_fc_common, .-velora_fc_common"]
    for index, (_lib, name, _version) in enumerate(symbols):
        asm += [".p2align 4",
                f".globl {name}", f".hidden {name}", f".type {name},@function",
                f"{name}:",
                f"  mov velora_fc_table+{8 * index}(%rip), %r11",
                "  test %r11, %r11",
                "  jz 1f",
                "  jmp *%r11",
                f"1: mov ${index}, %r11d",
                "  jmp velora_fc_common",
                f".size {name}, .-{name}"]
    asm.append(".popsection")
    c.append("__asm__(\n" + "\n".join(f"  {c_string(line + chr(10)).replace(chr(10), chr(92) + 'n')}" for line in asm) + "\n);")
    text = "\n".join(c) + "\n"
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


def check(args):
    left = sonames(needed(args.program), args.library)
    if left:
        sys.exit(f"{args.program} still needs {', '.join(left)} at its start")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--program", required=True, help="the program linked the ordinary way")
    g.add_argument("--output", required=True, help="the C source to write")
    g.add_argument("library", nargs="+", help="libraries to load at their first call, by stem (gtk-3)")
    k = sub.add_parser("check")
    k.add_argument("--program", required=True)
    k.add_argument("library", nargs="+")
    args = parser.parse_args()
    (generate if args.command == "generate" else check)(args)


if __name__ == "__main__":
    main()
