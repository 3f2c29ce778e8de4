/* Runs one program, or two in turn, many times with standard input from a file and standard
 * output to /dev/null, and prints the median wall time of each, the median of the per-pair
 * ratios first/second, and the largest peak resident size seen.
 *
 * usage: runs COUNT INPUT PROGRAM [PROGRAM]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Times whole processes from just before the spawn until the child is reaped, one at a time. Each
   round runs every given program once, and the ratio is taken within the round before median sorts
   the times in place. A run that fails ends the whole measurement, so no partial figures are
   printed. */
extern char **environ;

struct run {
    double seconds;
    /* Linux gives ru_maxrss in KiB, hence the unit. */
    long peak_kib;
};

static struct run run_once(const char *program, const char *input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    /* The child opens the input itself, so every run reads from the start of the file. */
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    char *argv[] = {(char *)program, NULL};
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, program, &actions, NULL, argv, environ) != 0) {
        perror(program);
        exit(2);
    }
    int status;
    struct rusage usage;
    /* wait4 reports the usage of this child alone, so one program's peak never counts for the
       other. Death by a signal fails WIFEXITED. */
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not end with status 0\n", program);
        exit(2);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    /* The nanosecond difference may be negative: 1.9 s to 2.1 s gives 1 - 0.8 = 0.2. */
    return (struct run){(double)(end.tv_sec - start.tv_sec) +
                            (double)(end.tv_nsec - start.tv_nsec) / 1e9,
                        usage.ru_maxrss};
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    /* Subtracting and returning an int would make 0.2 and 0.1 compare equal. */
    return (x > y) - (x < y);
}

static double median(double *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, by_value);
    /* With four values this is the mean of the sorted values[1] and values[2]. */
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: runs COUNT INPUT PROGRAM [PROGRAM]\n");
        return 2;
    }
    const int count = atoi(argv[1]);
    const int programs = argc - 3;
    double *times[2] = {calloc((size_t)count, sizeof(double)),
                        calloc((size_t)count, sizeof(double))};
    double *ratios = calloc((size_t)count, sizeof(double));
    long peak[2] = {0, 0};

    for (int i = 0; i < count; ++i) {
        /* Alternating the programs lets a slow drift of the machine touch both sides of a ratio
           alike. */
        for (int p = 0; p < programs; ++p) {
            const struct run r = run_once(argv[3 + p], argv[2]);
            times[p][i] = r.seconds;
            peak[p] = r.peak_kib > peak[p] ? r.peak_kib : peak[p];
        }
        if (programs == 2)
            ratios[i] = times[0][i] / times[1][i];
    }
    for (int p = 0; p < programs; ++p)
        printf("median_seconds_%d %.6f\npeak_kib_%d %ld\n", p + 1, median(times[p], count), p + 1,
               peak[p]);
    /* Not the ratio of the medians: times 1, 4, 6 against 2, 2, 12 give ratios 0.5, 2, 0.5 and so
       0.5, where the medians give 4/2 = 2. */
    if (programs == 2)
        printf("median_ratio %.3f\n", median(ratios, count));
    return 0;
}
