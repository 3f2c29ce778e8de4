/* The limit for the network server: the least a one-process epoll server does to give every
 * visitor the program's bytes. It takes the listening socket that systemd hands in (fd 3),
 * greets, answers byte by byte as the program does, writes each reply in one send and
 * assumes it fits, shuts its side down after the last text and closes at the visitor's end.
 * No bounds, no timers, no logs. */
#define _GNU_SOURCE /* accept4 */
#include "replies.h"

#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum stage { SCHOOL, DEPARTMENT, CLOSING };
struct visitor {
    enum stage stage;
    int engineering;
};
static struct visitor visitors[65536];

static const char greeting[] = GREETING;
static const char *const listings[2][3] = {{MATH, PHYSICS, SCIENCE}, {CSE, ECE, ENGINEERING}};

static void say(int fd, const char *text, size_t size)
{
    send(fd, text, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void end(int fd, char *out, size_t used, const char *last)
{
    const size_t size = strlen(last);
    memcpy(out + used, last, size);
    say(fd, out, used + size);
    shutdown(fd, SHUT_WR);
    visitors[fd].stage = CLOSING;
}

static void put(char *out, size_t *used, const char *text, size_t size)
{
    memcpy(out + *used, text, size);
    *used += size;
}

static void serve(int fd)
{
    struct visitor *v = &visitors[fd];
    char in[4096], out[sizeof in * sizeof COMPLAINT + 1024];
    size_t used = 0;
    const ssize_t got = recv(fd, in, sizeof in, MSG_DONTWAIT);
    if (v->stage == CLOSING || got < 0) {
        if (got == 0 || (got < 0 && v->stage != CLOSING))
            close(fd);
        return;
    }
    if (got == 0) {
        if (v->stage == SCHOOL)
            put(out, &used, SCIENCE_PROMPT, sizeof SCIENCE_PROMPT - 1);
        end(fd, out, used, INVALID);
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        const char byte = in[i];
        if (memchr(" \t\n\r\v\f", byte, 6))
            continue;
        if (v->stage == DEPARTMENT) {
            end(fd, out, used,
                byte >= '1' && byte <= '3' ? listings[v->engineering][byte - '1'] : INVALID);
            return;
        }
        if (byte == '1' || byte == '2') {
            v->stage = DEPARTMENT;
            v->engineering = byte == '1';
            if (v->engineering)
                put(out, &used, ENGINEERING_PROMPT, sizeof ENGINEERING_PROMPT - 1);
            else
                put(out, &used, SCIENCE_PROMPT, sizeof SCIENCE_PROMPT - 1);
        } else {
            put(out, &used, COMPLAINT, sizeof COMPLAINT - 1);
        }
    }
    say(fd, out, used);
}

int main(void)
{
    const int listener = 3, poll = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener}, events[256];
    epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
    for (;;) {
        const int ready = epoll_wait(poll, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd != listener) {
                serve(fd);
                continue;
            }
            const int visitor = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
            if (visitor < 0 || visitor >= 65536) {
                if (visitor >= 0)
                    close(visitor);
                continue;
            }
            visitors[visitor] = (struct visitor){SCHOOL, 0};
            event = (struct epoll_event){.events = EPOLLIN, .data.fd = visitor};
            epoll_ctl(poll, EPOLL_CTL_ADD, visitor, &event);
            say(visitor, greeting, sizeof greeting - 1);
        }
    }
}
