// One visitor's connection: where its dialogue stands, what it is owed, and the reading and
// writing of its bytes.
#pragma once

#include "dialogue.h"
#include "network.h"
#include "replies.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

using Clock = std::chrono::steady_clock;

// Where a visitor's dialogue stands. Header: a balancer's connection, whose first bytes say
// whom it is for. Answered: the last text is known, and output may still be owed. Closing:
// everything is sent and the server's side shut down; what the visitor still sends is read
// and dropped, so that the close is clean and not a reset.
enum class Stage : std::uint8_t { header, school, department, answered, closing };

// What a visitor is owed is held as views of the static replies and a count of complaints.
struct Visitor {
    bool counted = false; // holds a place within the bounds; a refused visitor does not
    bool unnamed = false; // holds a place against --max-visitors alone, until its header comes
    bool input_ended = false;
    bool lingers = false;        // a refused visitor drained before the close
    bool waited = false;         // the last write found the socket's buffer full
    bool widened = false;        // given the larger buffers of one who reads
    bool queued = false;         // in the list of those stepped again at the end of the turn
    bool watched = false;        // registered with its loop's epoll
    bool writes_watched = false; // ... for writing too, once a write found the buffer full
    Stage stage = Stage::school;
    dialogue::Branch branch = dialogue::branch_at_end;
    std::uint32_t complaint_sent = 0; // bytes of the first owed complaint already sent
    std::uint64_t complaints = 0;
    std::uint64_t received = 0; // bytes of the dialogue so far
    std::size_t drained = 0;    // bytes read and dropped after the last text
    std::uint64_t sent = 0;
    std::string_view lead; // the rest of the greeting
    std::string_view prompt;
    std::string_view last;
    Network network;
    Clock::time_point started;
    Clock::time_point active; // the last byte in or out, or the start of closing
    // The connections of this visitor's loop, oldest first, linked by descriptor.
    int older = -1;
    int newer = -1;
};

// Blocked: nothing more for now; more: a buffer's worth went and more may; done: finished;
// failed: the connection is broken or the visitor sent more than it is worth.
enum class Progress : std::uint8_t { blocked, more, done, failed };

// Takes the dialogue's answers from BYTES; returns the bytes the dialogue took.
std::size_t answer(Visitor &visitor, std::string_view bytes, const Replies &replies);
// The visitor's half-close is the end of input.
void end_of_input(Visitor &visitor, const Replies &replies);
bool owes(const Visitor &visitor);
// Writes what the visitor is owed until it is sent or the socket is full.
Progress flush(int fd, Visitor &visitor, const Replies &replies, Clock::time_point now);
// Reads and drops what a visitor sends once its dialogue has ended.
Progress drain(int fd, Visitor &visitor);
