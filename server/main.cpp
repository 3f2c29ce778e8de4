// mirvale-events-server: the query dialogue for every visitor over TCP, on the listening
// sockets that systemd hands in, from one event loop for each processor it may run on.
#include "log.h"
#include "places.h"
#include "processors.h"
#include "replies.h"
#include "report.h"
#include "server-options.h"
#include "signal-fd.h"
#include "stall-clock.h"
#include "visitor.h"
#include "worker.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {
constexpr std::string_view program = "mirvale-events-server";
// How many refused visitors may be drained at once; past that a refused one is closed at
// once.
constexpr std::uint32_t refused_lingering_most = 1000;
// Networks and sites remembered for their penalties, as many as OpenSSH's sshd remembers.
constexpr std::size_t penalised_most = 65536;

// The socket buffers of every connection, inherited from the listening socket: a dialogue
// takes a few bytes in and under 2 KiB out, so that a visitor who sends without reading
// fills them and then waits, holding little of the kernel's memory.
constexpr int send_buffer = 4096;
constexpr int receive_buffer = 2048;

// The sockets systemd passed, each made non-blocking, so that accepting stops where the
// queue ends, and with the small buffers that the connections taken from it inherit.
std::vector<int> listening_sockets()
{
    std::vector<int> listeners;
    const int count = sd_listen_fds(1);
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            continue;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        constexpr int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        listeners.push_back(fd);
    }
    return listeners;
}

// The descriptors allowed, raised to what --max-visitors needs where they may be: one for
// every visitor held, every refused one drained, and a few of the server's own. Short of
// that, the places shrink to fit, so that a visitor past them reads the busy line rather
// than wait unanswered in the queue; said once, at start.
struct Budget {
    Bounds bounds;
    std::size_t descriptors = 0;
};

Budget budget_for(const Options &options, std::uint32_t workers)
{
    // The server's own: its standard streams, listening sockets, signals and notes, and an
    // epoll for each loop.
    const rlim_t own = 32 + rlim_t{workers};
    const rlim_t needed = rlim_t{options.max_visitors} + refused_lingering_most + own;
    Budget budget{{options.max_visitors, refused_lingering_most, options.per_network,
                   std::max(options.per_site, options.per_network), options.idle},
                  needed};
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return budget;
    }
    if (files.rlim_cur < needed) {
        files.rlim_cur = std::min(needed, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    // Visitors for as many descriptors as the bounds use, however many more are allowed.
    budget.descriptors = std::min(files.rlim_cur, needed);
    if (files.rlim_cur >= needed) {
        return budget;
    }
    const rlim_t spare = files.rlim_cur > own ? files.rlim_cur - own : 0;
    budget.bounds.lingering =
        static_cast<std::uint32_t>(std::min<rlim_t>(spare / 4, refused_lingering_most));
    budget.bounds.places = static_cast<std::uint32_t>(spare - budget.bounds.lingering);
    common::log(common::Level::warning, program,
                "--max-visitors " + std::to_string(options.max_visitors) + " needs " +
                    std::to_string(needed) + " descriptors, and only " +
                    std::to_string(files.rlim_cur) + " are allowed (LimitNOFILE=): places for " +
                    std::to_string(budget.bounds.places) +
                    " visitors at once; the next are turned away");
    return budget;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::cerr << usage() + "\n";
        return 2;
    }
    const std::vector<int> listeners = listening_sockets();
    if (listeners.empty()) {
        common::log(common::Level::error, program,
                    "no listening socket was handed in: start it through mirvale-events.socket");
        return 1;
    }
    // Every table is made now, at its largest: a visitor for each descriptor allowed, and
    // places and penalties for as many as the bounds allow.
    const std::uint32_t count = options->workers > 0 ? options->workers : processors_allowed();
    const Budget budget = budget_for(*options, count);
    const Replies replies = make_replies();
    Places places(budget.bounds, budget.descriptors, {options->penalty, options->max_penalty},
                  penalised_most);
    StallClock clock;
    std::vector<Visitor> visitors(budget.descriptors);
    // A hangup stops the server as a stop does: no terminal is behind it to have hung up.
    // The signals are blocked before any loop starts, so that every loop inherits the mask.
    const int signals = common::signal_fd({SIGTERM, SIGINT, SIGHUP});
    std::atomic<bool> stopping{false};
    const Shared shared{*options,  replies, places,   clock, visitors,
                        listeners, signals, stopping, count};
    Report report(places);

    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<Worker>(shared, i == 0 ? &report : nullptr));
    }
    sd_notify(0, "READY=1\nSTATUS=Serving; no visitor yet");
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers.size(); ++i) {
        threads.emplace_back([&worker = *workers[i]] { worker.run(); });
    }
    workers.front()->run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const int listener : listeners) {
        ::close(listener);
    }
    report.tell(clock.now(), true);
    return 0;
}
