// The source table as the event loop uses it: the wait asks each open
// source for what its handlers ask, leaves paused and closed ones out, and
// the dispatch hands each reported source to its reader, in table order,
// closing it when its input ended. The sources here are pipes with handlers
// of the test's own, as a new kind of source would bring. And the pause
// before a source that comes back is tried again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collect/collect.h"
#include "common/reopen_pause.h"
#include "core/core.h"
#include "platform/clock.h"

namespace {

std::vector<std::string> calls;   // "read N", "ended N", in the order they came
int read_result = 0;              // what the test reader returns
int paused_index = -1;            // the source the test's pause holds

int test_read(int index)
{
    calls.push_back("read " + std::to_string(index));
    char byte;
    (void)read(sources[index].in_fd, &byte, 1);
    return read_result;
}

void test_ended(int index)
{
    calls.push_back("ended " + std::to_string(index));
}

int test_paused(int index)
{
    return index == paused_index;
}

constexpr SourceHandlers kInput = {POLLIN, POLLERR | POLLHUP, 1, test_paused, test_read, test_ended, nullptr};
constexpr SourceHandlers kNoInput = {POLLIN, POLLERR | POLLHUP, 0, nullptr, test_read, nullptr, nullptr};
// As the mount table: a change comes as POLLPRI with POLLERR, which ends nothing.
constexpr SourceHandlers kPriority = {POLLPRI, POLLHUP, 1, nullptr, test_read, test_ended, nullptr};

class SourceTableTest : public ::testing::Test {
protected:
    std::array<InputSource, SOURCE_COUNT> saved_{};
    std::vector<int> peers_;

    void SetUp() override
    {
        saved_ = sources;
        for (int i = 0; i < SOURCE_COUNT; i++)
            set_source(i, -1, nullptr);
        calls.clear();
        read_result = 0;
        paused_index = -1;
    }

    void TearDown() override
    {
        for (InputSource &s : sources) {
            if (s.in_fd >= 0)
                close(s.in_fd);
        }
        for (int fd : peers_)
            close(fd);
        sources = saved_;
        source_table_changes++;
        quiet_flush_armed = 0;
    }

    // Opens source `index` as the read end of a pipe; `data` is written
    // into it first.
    void open_source(int index, const SourceHandlers *handlers, const char *data)
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        if (data != nullptr) {
            ASSERT_EQ(write(fds[1], data, 1), 1);
        }
        set_source(index, fds[0], handlers);
        peers_.push_back(fds[1]);
    }

    static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }
};

TEST_F(SourceTableTest, TheWaitAsksWhatEachOpenSourceWaitsFor)
{
    open_source(CH_MAIN, &kInput, "x");       // readable: reported
    open_source(CH_RADIO, &kInput, "x");      // readable, but paused
    open_source(CH_EVENTS, &kInput, nullptr); // nothing to read
    open_source(CH_SYSTEM, &kPriority, "x");  // readable, but it waits for POLLPRI
    open_source(CH_KERNEL, &kInput, "x");
    close(sources[CH_KERNEL].in_fd);
    set_source(CH_KERNEL, -1, &kInput);       // closed: its handlers do not count
    open_source(CH_VOLD, nullptr, "x");       // no handlers: never waited on
    open_source(SRC_CLOCK, &kNoInput, "x");   // a wake that is no input is reported all the same
    paused_index = CH_RADIO;
    quiet_flush_armed = 1;   // a flush time-out long over: the wait does not block

    pollfd poll_set[SOURCE_COUNT];
    ASSERT_EQ(wait_for_input(poll_set), 2);
    const short reported[SOURCE_COUNT] = {POLLIN, 0, 0, 0, 0, 0, 0, POLLIN};
    const short asked[SOURCE_COUNT] = {POLLIN, 0, POLLIN, POLLPRI, 0, 0, 0, POLLIN};
    for (int i = 0; i < SOURCE_COUNT; i++) {
        EXPECT_EQ(poll_set[i].revents, reported[i]) << "source " << i;
        EXPECT_EQ(poll_set[i].events, asked[i]) << "source " << i;
        EXPECT_EQ(poll_set[i].fd, asked[i] != 0 ? sources[i].in_fd : -1) << "source " << i;
    }
    EXPECT_TRUE(calls.empty()) << "the wait reads nothing";

    paused_index = -1;
    ASSERT_EQ(wait_for_input(poll_set), 3);
    EXPECT_EQ(poll_set[CH_RADIO].revents, POLLIN) << "a pause ends with the next wait";
}

// The wait keeps its set from one wait to the next: every change of the
// table is in the next one, also a descriptor number that a closed source
// left and another one took.
TEST_F(SourceTableTest, EachChangeOfTheTableIsInTheNextWait)
{
    quiet_flush_armed = 1;   // the waits do not block
    open_source(CH_MAIN, &kInput, "x");
    pollfd poll_set[SOURCE_COUNT];
    ASSERT_EQ(wait_for_input(poll_set), 1);
    EXPECT_EQ(poll_set[CH_MAIN].revents, POLLIN);

    int main_fd = sources[CH_MAIN].in_fd;
    close(main_fd);
    set_source(CH_MAIN, -1, &kInput);
    open_source(CH_RADIO, &kInput, "x");
    ASSERT_EQ(wait_for_input(poll_set), 1);
    EXPECT_EQ(poll_set[CH_MAIN].fd, -1) << "a closed source is left out";
    EXPECT_EQ(poll_set[CH_RADIO].fd, sources[CH_RADIO].in_fd);
    EXPECT_EQ(poll_set[CH_RADIO].revents, POLLIN);

    open_source(CH_SYSTEM, &kPriority, "x");   // asks for POLLPRI: not reported
    open_source(SRC_CLOCK, &kNoInput, "x");
    ASSERT_EQ(wait_for_input(poll_set), 2);
    EXPECT_EQ(poll_set[CH_SYSTEM].events, POLLPRI);
    EXPECT_EQ(poll_set[SRC_CLOCK].revents, POLLIN);

    paused_index = CH_RADIO;   // a pause needs no change of the table
    ASSERT_EQ(wait_for_input(poll_set), 1);
    EXPECT_EQ(poll_set[CH_RADIO].fd, -1);
    EXPECT_EQ(poll_set[SRC_CLOCK].revents, POLLIN);
}

TEST_F(SourceTableTest, TheOtherWakesComeFirstThenTheInputsInTableOrder)
{
    open_source(CH_MAIN, &kInput, "x");
    open_source(CH_KERNEL, &kInput, "x");
    open_source(CH_VOLD, &kInput, "x");
    open_source(SRC_CLOCK, &kNoInput, "x");
    pollfd poll_set[SOURCE_COUNT] = {};
    for (int i : {int(CH_MAIN), int(CH_KERNEL), int(CH_VOLD), SRC_CLOCK})
        poll_set[i].revents = POLLIN;

    EXPECT_EQ(dispatch_sources(poll_set, 4), 3) << "the inputs";
    EXPECT_EQ(calls, std::vector<std::string>({"read 7", "read 0", "read 5", "read 6"}));
    calls.clear();
    EXPECT_EQ(dispatch_sources(poll_set, 2), 2) << "no further than the slots the wait counted";
    EXPECT_EQ(calls, std::vector<std::string>({"read 0", "read 5"}));
    calls.clear();
    poll_set[CH_MAIN].revents = poll_set[CH_KERNEL].revents = poll_set[CH_VOLD].revents = 0;
    EXPECT_EQ(dispatch_sources(poll_set, 1), 0) << "a wake that is no input alone";
    EXPECT_EQ(calls, std::vector<std::string>({"read 7"}));
}

struct EndCase {
    const char *name;
    const SourceHandlers *handlers;
    short revents;
    int read_result;
    std::vector<std::string> calls;
    int stays_open;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

const EndCase kEndCases[] = {
    {"Readable", &kInput, POLLIN, 0, {"read 6"}, 1},
    {"ReaderSaysItEnded", &kInput, POLLIN, -1, {"read 6", "ended 6"}, 0},
    {"HungUpWithNothingToRead", &kInput, POLLHUP, 0, {"ended 6"}, 0},
    {"ReadThenHungUp", &kInput, POLLIN | POLLHUP, 0, {"read 6", "ended 6"}, 0},
    {"Error", &kInput, POLLERR, 0, {"ended 6"}, 0},
    {"PriorityWithAnErrorThatEndsNothing", &kPriority, POLLPRI | POLLERR, 0, {"read 6"}, 1},
    {"PriorityHungUp", &kPriority, POLLPRI | POLLHUP, 0, {"read 6", "ended 6"}, 0},
};

class SourceEnds : public SourceTableTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SourceEnds, ASourceIsClosedOnlyOnceItsInputEnded)
{
    const EndCase &c = GetParam();
    open_source(CH_VOLD, c.handlers, "x");
    int fd = sources[CH_VOLD].in_fd;
    read_result = c.read_result;
    pollfd poll_set[SOURCE_COUNT] = {};
    poll_set[CH_VOLD].revents = c.revents;

    EXPECT_EQ(dispatch_sources(poll_set, 1), 1);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sources[CH_VOLD].in_fd, c.stays_open ? fd : -1);
    EXPECT_EQ(is_open(fd), c.stays_open) << "the descriptor itself";
}

INSTANTIATE_TEST_SUITE_P(Events, SourceEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReopenPause, DoublesUpToFiveSecondsAndStartsOverOnceAConnectionLasted)
{
    ReopenPause p = {};
    for (int64_t expected : {100, 200, 400, 800, 1600, 3200, 5000, 5000}) {
        int64_t before = monotonic_ms();
        reopen_later(p);
        EXPECT_EQ(p.pause_ms, expected);
        EXPECT_GE(p.next_try_ms, before + expected);
        EXPECT_LE(p.next_try_ms, monotonic_ms() + expected);
    }
    p.opened_ms = monotonic_ms();
    reopen_after_end(p);
    EXPECT_EQ(p.pause_ms, 5000) << "an end at once is one more failure";

    p.opened_ms = monotonic_ms() - REOPEN_SETTLED_MS;
    reopen_after_end(p);
    EXPECT_EQ(p.pause_ms, 0);
    EXPECT_EQ(p.next_try_ms, 0) << "tried again at once";
    p.opened_ms = monotonic_ms();
    reopen_after_end(p);
    EXPECT_EQ(p.pause_ms, 100) << "the doubling starts over";
}

}  // namespace
