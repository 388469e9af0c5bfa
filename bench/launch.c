/* Runs one command and writes its wall time, CPU time and peak memory to a descriptor.
 *
 * usage: launch FD COMMAND [ARG...]
 *
 * Writes "STATUS WALL USER SYSTEM MAXRSS" (wait status, seconds, seconds, seconds, KiB) and a
 * newline to descriptor FD once COMMAND has ended; the command itself does not inherit FD.
 * bench.py measures through this small program because a child forked from the Python
 * interpreter keeps the interpreter's memory high-water mark in ru_maxrss even after exec,
 * and pays for copying and dropping the interpreter's pages; a child of this program starts
 * as small as a child of a shell. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: launch FD COMMAND [ARG...]\n");
    return 2;
  }
  int report = atoi(argv[1]);
  if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
    perror("launch: report descriptor");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    perror("launch: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("launch: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  dprintf(report, "%d %.6f %ld.%06ld %ld.%06ld %ld\n", status, wall,
          (long)usage.ru_utime.tv_sec, (long)usage.ru_utime.tv_usec,
          (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec, usage.ru_maxrss);
  return 0;
}
