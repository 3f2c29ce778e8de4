// Signals taken from a descriptor, as the event loops take them.
#include "signal-fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The signal mask as it was before, and the descriptor closed, whatever the test did.
class SignalFd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &saved_), 0);
        sigemptyset(&taken_);
        sigaddset(&taken_, SIGUSR1);
        sigaddset(&taken_, SIGUSR2);
        fd_ = common::signal_fd({SIGUSR1, SIGUSR2});
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        ::close(fd_);
        // Whatever is still pending is taken before the mask is put back, which would
        // otherwise end the test program.
        const timespec now{};
        while (sigtimedwait(&taken_, nullptr, &now) > 0) {
        }
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }

    int fd_ = -1;

  private:
    sigset_t saved_{};
    sigset_t taken_{};
};

TEST_F(SignalFd, BlocksTheSignals)
{
    sigset_t now;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0);
}

TEST_F(SignalFd, IsCloseOnExecAndNonBlocking)
{
    EXPECT_NE(::fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
    // Asserted, so that a blocking descriptor fails here rather than hang the read.
    ASSERT_NE(::fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    signalfd_siginfo info{};
    EXPECT_EQ(::read(fd_, &info, sizeof info), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SignalFd, ReadsEachSignalSent)
{
    ASSERT_EQ(::raise(SIGUSR2), 0);
    signalfd_siginfo info{};
    ASSERT_EQ(::read(fd_, &info, sizeof info), static_cast<ssize_t>(sizeof info));
    EXPECT_EQ(info.ssi_signo, static_cast<unsigned>(SIGUSR2));
}

} // namespace
