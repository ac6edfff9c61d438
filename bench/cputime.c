/* cputime.c: runs a command and writes the CPU time its process used, to the microsecond.
 *
 *   cputime FILE COMMAND [ARG...]
 *
 * Runs COMMAND (searched in PATH) with the same standard streams, waits for it, and writes
 * "USER SYS" in seconds with six decimals into FILE (the child's getrusage figures from wait4,
 * which count every thread of the process). The exit status is the command's (128 + the signal
 * number when a signal ended it; 127 when it could not be started). bench/compare.sh compiles
 * this on the fly: /usr/bin/time counts in steps of 10 ms, which is too coarse for short renders.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec * 1e-6; }

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: cputime FILE COMMAND [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("cputime: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "cputime: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("cputime: wait4");
            return 127;
        }
    }
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        fprintf(stderr, "cputime: cannot write %s: %s\n", argv[1], strerror(errno));
        return 127;
    }
    fprintf(f, "%.6f %.6f\n", seconds(ru.ru_utime), seconds(ru.ru_stime));
    if (fclose(f) != 0) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}
