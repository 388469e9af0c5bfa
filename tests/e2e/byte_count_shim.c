/* Test-only LD_PRELOAD library: counts the bytes the program's string and
   memory calls read (strlen, strcmp, strncmp, memcmp, bcmp, strcspn, strchr,
   memchr, memcpy, memmove), from every thread, and at exit writes the total
   in decimal to the file KAVRIN_COUNT_BYTES_TO names. A test compares the
   count per level of a deep chain at two depths: a call that reads the whole
   path at each level shows as a count that grows with the depth, whatever
   the machine's load.

   Each function is a plain loop of its own, so that nothing is looked up
   while the program starts, and built so that the compiler turns none of
   them back into a call of the function it replaces. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long long bytes_read;

static void count(size_t n) { __atomic_fetch_add(&bytes_read, (unsigned long long)n, __ATOMIC_RELAXED); }

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  count(n + 1);
  return n;
}

int strcmp(const char* a, const char* b) {
  size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) ++i;
  count(i + 1);
  return (unsigned char)a[i] - (unsigned char)b[i];
}

int strncmp(const char* a, const char* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] != '\0' && a[i] == b[i]) ++i;
  count(i < n ? i + 1 : n);
  return i < n ? (unsigned char)a[i] - (unsigned char)b[i] : 0;
}

int memcmp(const void* pa, const void* pb, size_t n) {
  const unsigned char *a = pa, *b = pb;
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  count(i < n ? i + 1 : n);
  return i < n ? a[i] - b[i] : 0;
}

int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n) != 0; }

size_t strcspn(const char* s, const char* reject) {
  size_t n = 0;
  for (; s[n] != '\0'; ++n)
    for (const char* r = reject; *r; ++r)
      if (s[n] == *r) {
        count(n + 1);
        return n;
      }
  count(n + 1);
  return n;
}

char* strchr(const char* s, int c) {
  size_t n = 0;
  for (;; ++n) {
    if (s[n] == (char)c) {
      count(n + 1);
      return (char*)s + n;
    }
    if (s[n] == '\0') {
      count(n + 1);
      return NULL;
    }
  }
}

void* memchr(const void* p, int c, size_t n) {
  const unsigned char* s = p;
  for (size_t i = 0; i < n; ++i)
    if (s[i] == (unsigned char)c) {
      count(i + 1);
      return (void*)(s + i);
    }
  count(n);
  return NULL;
}

void* memmove(void* to, const void* from, size_t n) {
  unsigned char* d = to;
  const unsigned char* s = from;
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  count(n);
  return to;
}

void* memcpy(void* to, const void* from, size_t n) { return memmove(to, from, n); }

__attribute__((destructor)) static void write_count(void) {
  const char* where = getenv("KAVRIN_COUNT_BYTES_TO");
  if (!where || !*where) return;
  char text[32];
  const int length = snprintf(text, sizeof text, "%llu\n", __atomic_load_n(&bytes_read, __ATOMIC_RELAXED));
  const int fd = open(where, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0 && write(fd, text, (size_t)length) != length) {
    /* the test then reads a short count and fails */
  }
  close(fd);
}
