// A command line for the tests to start a program with: its words, and the argument vector
// that execv and posix_spawn take, which points into them.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CommandLine {
  public:
    // `command` is the program's words (the emulator's first, when there is one), then
    // `options` follow.
    CommandLine(std::vector<std::string> command, const std::vector<std::string> &options)
        : words_(std::move(command))
    {
        words_.insert(words_.end(), options.begin(), options.end());
        for (std::string &word : words_) {
            argv_.push_back(word.data());
        }
        argv_.push_back(nullptr);
    }
    // A copy would point into the words of the original.
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    char *const *argv() const
    {
        return argv_.data();
    }
    const char *program() const
    {
        return argv_.front();
    }

  private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};
