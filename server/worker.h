// One event loop of the server: the visitors it accepted, from accept to close, on its own
// epoll, with the places and penalties that every loop shares.
#pragma once

#include "places.h"
#include "replies.h"
#include "report.h"
#include "server-options.h"
#include "stall-clock.h"
#include "visitor.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/socket.h>

// What every loop shares: the visitors are indexed by descriptor, and each is touched only by
// the loop that accepted it.
struct Shared {
    const Options &options;
    const Replies &replies;
    Places &places;
    StallClock &clock;
    std::vector<Visitor> &visitors;
    const std::vector<int> &listeners;
    int signals;                 // readable once the server is to stop: every loop sees it
    std::atomic<bool> &stopping; // set by the first loop that sees it
    std::uint32_t workers;       // how many loops there are
};

class Worker {
  public:
    // REPORT, for one loop alone, tells the counts each second.
    Worker(const Shared &shared, Report *report);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    Worker(Worker &&) = delete;
    Worker &operator=(Worker &&) = delete;

    void run();

  private:
    // Why a visitor is cut: at --idle or --max-time, or past --max-input. (A cut to make room
    // is the shared places' own.)
    enum class Cut : std::uint8_t { time, input };

    [[nodiscard]] bool mine(int fd) const;
    Visitor &visitor_at(int fd);
    void accept_from(int listener);
    void admit(int fd, const sockaddr_storage &address);
    void place(int fd, Visitor &visitor, bool holds);
    void watch(int fd, const Visitor &visitor, int operation) const;
    void step(int fd);
    bool take_turn(int fd, Visitor &visitor);
    Progress take_header(int fd, Visitor &visitor);
    Progress take_input(int fd, Visitor &visitor);
    void finish(int fd, Visitor &visitor);
    void cut(int fd, Cut why);
    void close_visitor(int fd, bool abort);
    void tick();
    void stop();
    void watch_listeners(int operation);

    const Shared shared_;
    const Options &options_;
    Report *report_;
    int epoll_;
    std::vector<int> again_; // stepped again at the end of this turn
    std::vector<int> stepping_;
    std::vector<std::uint8_t> mine_; // by descriptor: whether this loop's visitor holds it
    // This loop's connections, oldest first, linked through their visitors.
    int oldest_ = -1;
    int newest_ = -1;
    std::uint32_t open_ = 0;
    bool accepting_paused_ = false;
    bool stopping_ = false;
    Clock::time_point now_;
    Clock::time_point next_tick_;
    Clock::time_point stop_at_;
};
