/* One client for every server measured: COUNT visits, AT_ONCE of them in flight at any time,
 * shared among THREADS threads (4 unless given, at most AT_ONCE), each thread with an epoll
 * loop of its own. Each visit comes from the next of 65536 loopback addresses (127.1.0.1 on),
 * so that no address has two visits in flight and none runs out of ports in TIME_WAIT; it
 * sends one of the six answer pairs, half-closes and reads to the end. Every reply is
 * checked byte for byte against the program's own for the same answers.
 *
 * Prints connections per second, the 50th and 99th percentile of the time one visit took,
 * connect to close, the 99th percentile again past the opening (the first AT_ONCE visits,
 * begun all at once from nothing: the slowest, they may make a run's 99th percentile alone),
 * and the client's own CPU time as a share of its threads' wall time: far below 100% the
 * client waits for the server and is not what limits the rate.
 *
 * usage: load PORT PROGRAM COUNT AT_ONCE [THREADS] */
#define _GNU_SOURCE /* popen's command through the shell */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { PAIRS = 6, SOURCES = 65536, REPLY_MOST = 4096, THREADS_UNLESS_GIVEN = 4 };
static const char *const answers[PAIRS] = {"1 1", "1 2", "1 3", "2 1", "2 2", "2 3"};
static char expected[PAIRS][REPLY_MOST];
static size_t expected_size[PAIRS];
static int port, threads, at_once;

struct visit {
    int fd, pair, sent, wrong, opening;
    size_t got;
    double started;
};

/* One thread's share of the visits and what it saw of them. */
struct share {
    pthread_t thread;
    int index, count, at_once, wrong;
    double *times, *past_opening; /* the times of all, and of those past the opening */
    int past;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static void *allocated(size_t count, size_t size)
{
    void *const memory = calloc(count, size);
    if (!memory) {
        perror("load: calloc");
        exit(1);
    }
    return memory;
}

static void replies_of(const char *program)
{
    for (int i = 0; i < PAIRS; ++i) {
        char command[4096];
        snprintf(command, sizeof command, "printf '%s' | '%s'", answers[i], program);
        FILE *const run = popen(command, "r");
        if (!run) {
            perror("load: popen");
            exit(1);
        }
        expected_size[i] = fread(expected[i], 1, REPLY_MOST, run);
        if (pclose(run) != 0 || expected_size[i] == 0) {
            fprintf(stderr, "load: %s did not answer \"%s\"\n", program, answers[i]);
            exit(1);
        }
    }
}

/* Visit NUMBER of the whole run comes from source address NUMBER modulo SOURCES; its port is
 * picked at connect, where only the whole address pair has to be unused. */
static void begin(struct visit *v, int number, int poll)
{
    const unsigned source = (unsigned)number % SOURCES;
    struct sockaddr_in from = {.sin_family = AF_INET}, to = {.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(0x7f000000u | (1u + source / 254u / 256u) << 16 |
                                 (source / 254u % 256u) << 8 | (1u + source % 254u));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((unsigned short)port);
    *v = (struct visit){.pair = number % PAIRS, .opening = number < at_once, .started = now()};
    const int on = 1;
    v->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (v->fd < 0 || setsockopt(v->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
        bind(v->fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        (connect(v->fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
        perror("load: connect");
        exit(1);
    }
    struct epoll_event event = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = v};
    if (epoll_ctl(poll, EPOLL_CTL_ADD, v->fd, &event) != 0) {
        perror("load: epoll_ctl");
        exit(1);
    }
}

/* Edge-triggered: sends once the connection is up, then reads all there is. Returns 1 once
 * the visit is over. */
static int advance(struct visit *v, unsigned events)
{
    if (!v->sent && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        const size_t size = strlen(answers[v->pair]);
        v->wrong |= send(v->fd, answers[v->pair], size, MSG_NOSIGNAL) != (ssize_t)size;
        shutdown(v->fd, SHUT_WR);
        v->sent = 1;
    }
    if (!v->sent)
        return 0;
    for (;;) {
        char buffer[REPLY_MOST];
        const ssize_t got = recv(v->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN)
            return 0;
        if (got > 0) {
            const size_t size = (size_t)got;
            v->wrong |= v->got + size > expected_size[v->pair] ||
                        memcmp(buffer, expected[v->pair] + v->got, size) != 0;
            v->got += size;
            continue;
        }
        v->wrong |= got < 0 || v->got != expected_size[v->pair];
        close(v->fd);
        return 1;
    }
}

static void *run_share(void *argument)
{
    struct share *const s = argument;
    struct visit *const visits = allocated((size_t)s->at_once, sizeof *visits);
    struct visit **const idle = allocated((size_t)s->at_once, sizeof *idle);
    struct epoll_event *const events = allocated((size_t)s->at_once, sizeof *events);
    const int poll = epoll_create1(0);
    int free_slots = s->at_once, started = 0, ended = 0;
    for (int i = 0; i < s->at_once; ++i)
        idle[i] = &visits[i];
    while (ended < s->count) {
        /* The threads' visits interleave in the one sequence of source addresses. */
        while (free_slots > 0 && started < s->count)
            begin(idle[--free_slots], started++ * threads + s->index, poll);
        const int ready = epoll_wait(poll, events, s->at_once, 120000);
        if (ready <= 0) {
            fprintf(stderr, "load: no reply for 120 s, %d of %d visits of a thread over\n", ended,
                    s->count);
            exit(1);
        }
        for (int i = 0; i < ready; ++i) {
            struct visit *const v = events[i].data.ptr;
            if (advance(v, events[i].events)) {
                s->times[ended++] = now() - v->started;
                if (!v->opening)
                    s->past_opening[s->past++] = s->times[ended - 1];
                s->wrong += v->wrong;
                idle[free_slots++] = v;
            }
        }
    }
    close(poll);
    free(events);
    free(idle);
    free(visits);
    return NULL;
}

static double cpu_seconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fputs("usage: load PORT PROGRAM COUNT AT_ONCE [THREADS]\n", stderr);
        return 2;
    }
    port = atoi(argv[1]);
    const int count = atoi(argv[3]);
    at_once = atoi(argv[4]);
    threads = argc == 6 ? atoi(argv[5]) : THREADS_UNLESS_GIVEN;
    if (port <= 0 || count <= 0 || at_once <= 0 || threads <= 0) {
        fputs("load: PORT, COUNT, AT_ONCE and THREADS are positive numbers\n", stderr);
        return 2;
    }
    threads = threads < at_once ? threads : at_once;
    threads = threads < count ? threads : count;
    replies_of(argv[2]);

    struct share *const shares = allocated((size_t)threads, sizeof *shares);
    double *const times = allocated((size_t)count, sizeof *times);
    double *const past_opening = allocated((size_t)count, sizeof *past_opening);
    const double began = now(), cpu_began = cpu_seconds();
    for (int t = 0, visits_before = 0; t < threads; ++t) {
        struct share *const s = &shares[t];
        *s = (struct share){.index = t,
                            .count = count / threads + (t < count % threads),
                            .at_once = at_once / threads + (t < at_once % threads),
                            .times = times + visits_before,
                            .past_opening = past_opening + visits_before};
        visits_before += s->count;
        if (pthread_create(&s->thread, NULL, run_share, s) != 0) {
            fputs("load: no thread\n", stderr);
            return 1;
        }
    }
    int wrong = 0, past = 0;
    for (int t = 0; t < threads; ++t) {
        pthread_join(shares[t].thread, NULL);
        wrong += shares[t].wrong;
        /* Each share's times past the opening, moved together. */
        memmove(past_opening + past, shares[t].past_opening,
                (size_t)shares[t].past * sizeof *past_opening);
        past += shares[t].past;
    }
    const double elapsed = now() - began, cpu = cpu_seconds() - cpu_began;
    qsort(times, (size_t)count, sizeof *times, by_value);
    qsort(past_opening, (size_t)past, sizeof *past_opening, by_value);
    printf("load: %d visits, %d at once, %d wrong, %d threads at %.0f%% CPU each, %.0f "
           "connections/s, p50 %.1f ms, p99 %.1f ms, past the opening p99 %.1f ms\n",
           count, at_once, wrong, threads, 100 * cpu / elapsed / threads, count / elapsed,
           times[count / 2] * 1000, times[count * 99 / 100] * 1000,
           past ? past_opening[past * 99 / 100] * 1000 : 0.0);
    return wrong ? 1 : 0;
}
