// Runs the built program as a child process with its standard streams on pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Where the child's standard output goes; reader_gone is a pipe whose reading end is closed
// before the child starts; limited_file is a file of which the child may write only
// file_limit bytes, with SIGXFSZ ignored: the write that crosses the limit is cut short, and
// the next fails with EFBIG.
enum class Output { pipe, full_device, closed, reader_gone, limited_file };
constexpr std::size_t file_limit = 530;

struct Outcome {
    std::string out;
    std::string err;
    int status; // exit status, or 128 + signal number when killed by a signal
};

class Child {
  public:
    // Standard input is a pipe fed by write(), unless `input` is a descriptor of the
    // caller's to hand over instead: a file, a directory, one open for writing only.
    explicit Child(Output output = Output::pipe, int input = -1);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Writes to the child's input while reading its output, so that neither side can
    // block the other; a child that has stopped reading is not an error.
    void write(std::string_view input);
    void close_input();

    // Reads standard output until it holds `expected` whole or has departed from it, it ends,
    // or the timeout passes; returns all standard output read so far.
    const std::string &read_output(std::string_view expected, std::chrono::milliseconds timeout);

    // Reads standard output until it ends or the timeout passes; true if it ended.
    bool output_ended(std::chrono::milliseconds timeout);

    // Closes the input, reads both outputs to their end and waits for the exit.
    Outcome finish(std::chrono::milliseconds timeout);

  private:
    void pump(int wait_ms, std::string_view *pending);
    // Pumps until `go_on` says no more or the timeout passes.
    void pump_while(std::chrono::milliseconds timeout, const std::function<bool()> &go_on);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

// One whole run: feeds `input`, then ends the input.
Outcome run_program(std::string_view input, Output output = Output::pipe);
