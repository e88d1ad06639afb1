// A small program for the first-call stubs' check (first_call_stubs_test.sh): eight threads make
// their first calls into GLib at once, with arguments in registers, on the stack and in vector
// registers, through variadic calls, and with a floating result. Built with READS_DATA, it also
// reads one of GLib's variables, which the stub generator must refuse. Built with ANSWERS, it
// loads GLib before its calls and names what happens when GLib cannot be loaded at a call.
#include <glib.h>
#include <pthread.h>
#include <stdio.h>
#ifdef ANSWERS
#include <unistd.h>

int velora_fc_load(const char* stem, const char** library, char* why, unsigned long size);

void velora_fc_failed(const char* library, const char* why) {
  printf("answered: %s: %s\n", library, why);
  fflush(stdout);
  _exit(7);
}
#endif

enum { kThreads = 8 };

static void* worker(void* arg) {
  const long n = (long)arg;
  char number[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_dtostr(number, sizeof number, 0.1 * (double)n);
  const double parsed = g_ascii_strtod("2.75", NULL);
  char* text = g_strdup_printf("%ld|%.3f|%s|%g|%d|%d|%d|%d|%.1f|%.1f|%.1f|%.1f|%.1f|%.1f|%.1f|%.1f|%.1f|%s", n, 2.5 * n, "x",
                               1e-3, 1, 2, 3, 4, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, parsed + (double)n, number);
  char* joined = g_strconcat(text, "|", "a", "b", "c", "d", "e", "f", "g", NULL);
  g_free(text);
  return joined;
}

int main(void) {
#ifdef ANSWERS
  const char* library = "";
  char why[512] = "";
  if (velora_fc_load("glib-2.0", &library, why, sizeof why)) puts("loaded");
  else printf("not loaded: %s: %s\n", library, why);
  fflush(stdout);
#endif
  pthread_t threads[kThreads];
  for (long i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, worker, (void*)i);
  for (long i = 0; i < kThreads; ++i) {
    void* line = NULL;
    pthread_join(threads[i], &line);
    puts((const char*)line);
    g_free(line);
  }
#ifdef READS_DATA
  return g_utf8_skip[(unsigned char)'a'] - 1;
#else
  return 0;
#endif
}
