/* One client for every server measured: COUNT visits, AT_ONCE of them in flight at any time,
 * each from a loopback address of its own (127.1.0.1 on, ten thousand of them in turn),
 * each sending one of the six answer pairs, half-closing and reading to the end. Every reply
 * is checked against the program's own bytes for the same answers. Prints connections per
 * second and the 50th and 99th percentile of the time one visit took, connect to close.
 *
 * usage: load PORT PROGRAM COUNT AT_ONCE */
#define _GNU_SOURCE /* popen's command through the shell */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { PAIRS = 6, SOURCES = 10000, REPLY_MOST = 4096 };
static const char *const answers[PAIRS] = {"1 1", "1 2", "1 3", "2 1", "2 2", "2 3"};
static char expected[PAIRS][REPLY_MOST];
static size_t expected_size[PAIRS];

struct visit {
    int fd, pair, sent, wrong;
    size_t got;
    double started;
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

static int begin(struct visit *v, int index, int poll, int port, int own_source)
{
    struct sockaddr_in from = {.sin_family = AF_INET}, to = {.sin_family = AF_INET};
    const int source = index % SOURCES;
    from.sin_addr.s_addr =
        own_source
            ? htonl(0x7f010000u | (unsigned)(source / 250) << 8 | (unsigned)(source % 250 + 1))
            : htonl(INADDR_LOOPBACK);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((unsigned short)port);
    *v = (struct visit){.pair = index % PAIRS, .started = now()};
    v->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (v->fd < 0 || bind(v->fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        (connect(v->fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
        perror("load: connect");
        exit(1);
    }
    struct epoll_event event = {.events = EPOLLIN | EPOLLOUT, .data.ptr = v};
    return epoll_ctl(poll, EPOLL_CTL_ADD, v->fd, &event);
}

/* Returns 1 once the visit is over. */
static int advance(struct visit *v, unsigned events, int poll)
{
    if (!v->sent && (events & EPOLLOUT)) {
        const size_t size = strlen(answers[v->pair]);
        v->wrong |= send(v->fd, answers[v->pair], size, MSG_NOSIGNAL) != (ssize_t)size;
        shutdown(v->fd, SHUT_WR);
        v->sent = 1;
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = v};
        epoll_ctl(poll, EPOLL_CTL_MOD, v->fd, &event);
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return 0;
    char buffer[REPLY_MOST];
    const ssize_t got = recv(v->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EAGAIN)
        return 0;
    if (got > 0) {
        const size_t size = (size_t)got;
        v->wrong |= v->got + size > expected_size[v->pair] ||
                    memcmp(buffer, expected[v->pair] + v->got, size) != 0;
        v->got += size;
        return 0;
    }
    v->wrong |= got < 0 || v->got != expected_size[v->pair];
    close(v->fd);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fputs("usage: load PORT PROGRAM COUNT AT_ONCE\n", stderr);
        return 2;
    }
    const int port = atoi(argv[1]), count = atoi(argv[3]), at_once = atoi(argv[4]);
    replies_of(argv[2]);
    struct visit *const visits = calloc((size_t)at_once, sizeof *visits);
    struct visit **const idle = calloc((size_t)at_once, sizeof *idle);
    double *const times = calloc((size_t)count, sizeof *times);
    struct epoll_event *const events = calloc((size_t)at_once, sizeof *events);
    const int poll = epoll_create1(0);
    int free_slots = at_once, started = 0, ended = 0, wrong = 0;
    for (int i = 0; i < at_once; ++i)
        idle[i] = &visits[i];

    const double began = now();
    while (ended < count) {
        while (free_slots > 0 && started < count)
            begin(idle[--free_slots], started++, poll, port, at_once > 1);
        const int ready = epoll_wait(poll, events, at_once, 120000);
        if (ready <= 0) {
            fprintf(stderr, "load: no reply for 120 s, %d of %d visits over\n", ended, count);
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            struct visit *const v = events[i].data.ptr;
            if (advance(v, events[i].events, poll)) {
                times[ended++] = now() - v->started;
                wrong += v->wrong;
                idle[free_slots++] = v;
            }
        }
    }
    const double elapsed = now() - began;
    qsort(times, (size_t)count, sizeof *times, by_value);
    printf("load: %d visits, %d at once, %d wrong, %.0f connections/s, p50 %.1f ms, p99 %.1f ms\n",
           count, at_once, wrong, count / elapsed, times[count / 2] * 1000,
           times[count * 99 / 100] * 1000);
    return wrong ? 1 : 0;
}
