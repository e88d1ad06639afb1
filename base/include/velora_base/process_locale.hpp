#pragma once
// The locale a process of this system runs under, the same for the program, velora-tool and the
// suites. The desktop's locale is adopted for what a person reads (GTK's own dialogs, the character
// set of file names and window titles), but everything the program writes into files, command
// lines, protocols and answers, and everything it parses from files and outside programs, must not
// depend on it: on a Russian desktop the C library would otherwise print 1234.5 as "1234,5" (into a
// workbook through libxlsxwriter, for example) and read "2.500000" as 2.
//
// So: the desktop's locale for every category, then numbers back to C's (GTK and WebKit need no
// local number format), and the C library's messages kept as C's, so the system's error texts in
// every answer read the same on every desktop (their description is part of what tools report).

#include <locale.h>

namespace velora_base::process_locale {

// Sets the process's locale once; later calls change nothing and answer as the first did. Call it
// before any thread starts (setlocale is not thread-safe), and tell GTK not to set it again.
// Answers false when the desktop asks for a locale this system has not generated: text is then
// handled as C.UTF-8, so titles and names outside ASCII still convert.
bool set_up();

// The locale category the desktop asks for, as LC_ALL, LC_CTYPE and LANG give it ("" for none).
const char* desktop_name();

// The C locale as an object, for the few calls that take one (strerror_l); never null.
locale_t c_locale();

}  // namespace velora_base::process_locale
