/* The limit for the network server: the least a one-process epoll server does to give every
 * visitor the program's bytes. It takes the listening socket that systemd hands in (fd 3),
 * accepts until none is waiting, and reads at once whatever came with the handshake: a
 * visitor whose answers and end are all there already gets greeting and replies in one send
 * and is closed, never polled. Otherwise it greets, answers byte by byte as the program does,
 * one send for all that a wake-up read, shuts its side down after the last text and closes
 * at the visitor's end. Each send is assumed to fit. No bounds, no timers, no logs. */
#define _GNU_SOURCE /* accept4 */
#include "replies.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MOST_VISITORS = 65536, IN_MOST = 4096 };
enum stage { SCHOOL, DEPARTMENT, CLOSING };
struct visitor {
    enum stage stage;
    int engineering;
};
static struct visitor visitors[MOST_VISITORS];

static const char greeting[] = GREETING;
static const char *const listings[2][3] = {{MATH, PHYSICS, SCIENCE}, {CSE, ECE, ENGINEERING}};

/* Room for the greeting and the replies to one read, the most of which is a complaint for
 * every byte, or a listing. */
enum { REPLY_MOST = sizeof GREETING + IN_MOST * sizeof COMPLAINT + 1024 };
struct reply {
    char text[REPLY_MOST];
    size_t used;
};

static void send_reply(int fd, struct reply *r)
{
    if (r->used)
        send(fd, r->text, r->used, MSG_NOSIGNAL | MSG_DONTWAIT);
    r->used = 0;
}

static void put(struct reply *r, const char *text, size_t size)
{
    memcpy(r->text + r->used, text, size);
    r->used += size;
}

/* The replies to the bytes read; returns 1 once the dialogue is over. */
static int answer(struct visitor *v, const char *in, size_t got, struct reply *r)
{
    for (size_t i = 0; i < got; ++i) {
        const char byte = in[i];
        if (memchr(" \t\n\r\v\f", byte, 6))
            continue;
        if (v->stage == DEPARTMENT) {
            const char *const last =
                byte >= '1' && byte <= '3' ? listings[v->engineering][byte - '1'] : INVALID;
            put(r, last, strlen(last));
            return 1;
        }
        if (byte == '1' || byte == '2') {
            v->stage = DEPARTMENT;
            v->engineering = byte == '1';
            if (v->engineering)
                put(r, ENGINEERING_PROMPT, sizeof ENGINEERING_PROMPT - 1);
            else
                put(r, SCIENCE_PROMPT, sizeof SCIENCE_PROMPT - 1);
        } else {
            put(r, COMPLAINT, sizeof COMPLAINT - 1);
        }
    }
    return 0;
}

/* Reads all there is, answers it in one send, and returns 1 once fd is closed. */
static int serve(int fd, int greet)
{
    struct visitor *const v = &visitors[fd];
    static struct reply r;
    r.used = 0;
    if (greet)
        put(&r, greeting, sizeof greeting - 1);
    int over = v->stage == CLOSING, ended = 0;
    for (;;) {
        char in[IN_MOST];
        const ssize_t got = recv(fd, in, sizeof in, MSG_DONTWAIT);
        if (got < 0) {
            ended = errno != EAGAIN;
            break;
        }
        if (got == 0) {
            ended = 1;
            if (!over) {
                if (v->stage == SCHOOL)
                    put(&r, SCIENCE_PROMPT, sizeof SCIENCE_PROMPT - 1);
                put(&r, INVALID, sizeof INVALID - 1);
                over = 1;
            }
            break;
        }
        /* After the last text the rest is read and dropped, so that closing resets nothing. */
        if (!over) {
            if (sizeof r.text - r.used < IN_MOST * sizeof COMPLAINT + 1024)
                send_reply(fd, &r);
            over = answer(v, in, (size_t)got, &r);
        }
    }
    send_reply(fd, &r);
    if (ended) {
        close(fd);
        return 1;
    }
    if (over && v->stage != CLOSING) {
        shutdown(fd, SHUT_WR);
        v->stage = CLOSING;
    }
    return 0;
}

int main(void)
{
    const int listener = 3, poll = epoll_create1(0);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener}, events[256];
    epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
    for (;;) {
        const int ready = epoll_wait(poll, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd != listener) {
                serve(fd, 0);
                continue;
            }
            int visitor;
            while ((visitor = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                if (visitor >= MOST_VISITORS) {
                    close(visitor);
                    continue;
                }
                visitors[visitor] = (struct visitor){SCHOOL, 0};
                if (serve(visitor, 1))
                    continue;
                event = (struct epoll_event){.events = EPOLLIN, .data.fd = visitor};
                epoll_ctl(poll, EPOLL_CTL_ADD, visitor, &event);
            }
        }
    }
}
