// The two signals of a running daemon: SIGTERM ends it with status 1 and
// loses nothing it has taken in or that waits in its sources; SIGUSR1
// re-applies the configuration while collection goes on.
#include "tests/e2e/run_support.h"

#include "sim/volume.h"

namespace run_e2e {
namespace {

// A day: longer than any test, so that only SIGTERM can write the buffers.
constexpr long kNeverMs = 24L * 3600 * 1000;

struct TerminateCase {
    const char *name;
    // Where the text waits when SIGTERM comes: false, in the channel buffers
    // of an idle daemon; true, still unread in the sources, queued while the
    // daemon was held still, more than one drain takes.
    bool unread;
};

// Listed by its name, not its bytes.
void PrintTo(const TerminateCase &c, std::ostream *os)
{
    *os << c.name;
}

const TerminateCase kTerminateCases[] = {
    {"buffered", false},
    {"unread", true},
};

class Sigterm : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(Sigterm, EverythingTakenInReachesTheFiles)
{
    const TerminateCase &tc = GetParam();
    DaemonSession s;
    set_quiet_timeout(s, kNeverMs);
    ASSERT_TRUE(boot(s, {"-c", "mrsek", "-f", "threadtime"}));

    std::unique_ptr<Paused> paused;
    if (tc.unread) {
        paused = std::make_unique<Paused>(s);
        ASSERT_TRUE(paused->held());
    }
    // Formatted lines longer than the entries read: a drain bounded by the
    // backlog in bytes stops before the last entries. Eight a stream fit the
    // reader's socket, and all of them stay below the 4096-byte flush.
    std::string expected[sim::kStreamCount];
    for (int i = 0; i < 8; i++) {
        for (Stream stream : {Stream::main, Stream::radio, Stream::system}) {
            Entry e{4, "Tag", "line " + std::to_string(i) + " of " + sim::stream_name(stream), 77, 78};
            write_entry(s, stream, e);
            expected[static_cast<int>(stream)] += formatted("threadtime", e);
        }
    }
    sim::EventValue value = sim::EventValue::of_int(12);
    s.device().write_event(20014, value, {});
    expected[static_cast<int>(Stream::events)] = formatted("threadtime", event_as_entry("wifi_signal", value, {}));
    std::string kernel = "<6>[    1.000000] one\n<4>[    2.500000] two\n";
    s.device().write_kmsg(kernel);

    if (tc.unread) {
        for (Stream stream : sim::kStreams)
            ASSERT_TRUE(wait_in_socket(s, stream)) << sim::stream_name(stream);
        // The kernel text too must be in the FIFO before the signal, not
        // still on its way there from the simulator.
        ASSERT_TRUE(mvxtest::wait_until([&] {
            const sim::KernelCounters &k = s.device().report().kernel;
            return k.bytes_pending == 0 && k.bytes_delivered == k.bytes_sent;
        }));
        s.signal(SIGTERM);
        paused->resume();
    } else {
        ASSERT_TRUE(s.wait_all_drained());
        ASSERT_TRUE(s.wait_kmsg_drained());
        // Taken in, not yet written: nothing but SIGTERM flushes now.
        EXPECT_EQ(mvxtest::file_size(internal_file(s, "log.main.txt")), 0);
        s.signal(SIGTERM);
    }
    sim::ExitStatus st = s.wait_exit();
    ASSERT_TRUE(st.exited && st.code == 1) << st.text() << "\n" << s.stderr_text();

    for (Stream stream : sim::kStreams)
        EXPECT_EQ(mvxtest::read_file(internal_file(s, file_of(stream))), expected[static_cast<int>(stream)])
            << file_of(stream);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.kernel.txt")), kernel);
}

INSTANTIATE_TEST_SUITE_P(Run, Sigterm, ::testing::ValuesIn(kTerminateCases),
                         [](const ::testing::TestParamInfo<TerminateCase> &info) {
                             return std::string(info.param.name);
                         });

// Nothing buffered, the loop waiting without a time-out: SIGTERM still ends
// it (a wait that ignored the signal would outlast the test's time-out).
TEST(RunSigterm, IdleWaitEndsWithStatusOne)
{
    DaemonSession s;
    set_quiet_timeout(s, kNeverMs);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), "");
}

TEST(RunSigusr1, CollectionGoesOnAcrossRepeatedRequests)
{
    DaemonSession s;
    set_quiet_timeout(s, kNeverMs);
    ASSERT_TRUE(boot(s, {"-c", "mk", "-f", "brief"}));
    std::string expected;
    std::string kernel;
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 3; i++) {
            Entry e{4, "Round", "round " + std::to_string(round) + " line " + std::to_string(i)};
            write_entry(s, Stream::main, e);
            expected += formatted("brief", e);
        }
        std::string k = "<6>kernel round " + std::to_string(round) + "\n";
        s.device().write_kmsg(k);
        kernel += k;
        ASSERT_TRUE(s.wait_drained(Stream::main));
        // Several requests before one pass merge into one.
        for (int n = 0; n <= round; n++)
            s.signal(SIGUSR1);
        ASSERT_TRUE(wait_signal_taken(s, SIGUSR1));
        ASSERT_TRUE(s.running()) << "SIGUSR1 ended the daemon: " << s.wait_exit(Millis(1)).text();
    }
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.wait_kmsg_drained());
    ASSERT_TRUE(terminate(s));
    // The format applied again is the one configured: brief throughout.
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), expected);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.kernel.txt")), kernel);
}

// After its card went away logging sits on internal storage; re-applying
// the configuration moves it back to the card it prefers.
TEST(RunSigusr1, MovesLoggingBackToThePreferredCard)
{
    DaemonSession s;
    const std::string card = s.make_card("sdcard1");
    const std::string card_main = card + "/logger/log.main.txt";
    const std::string internal_main = internal_file(s, "log.main.txt");
    set_quiet_timeout(s, 20);
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-x"}, {{"SECONDARY_STORAGE", card}}));

    auto send = [&](const std::string &text) { write_entry(s, Stream::main, Entry{4, "Move", text}); };
    send("on the card");
    ASSERT_TRUE(mvxtest::wait_file_contains(card_main, "on the card\n"));

    s.device().send_volume(sim::volume_state_message(card, 4, 5));
    ASSERT_TRUE(s.device().wait_volume_flushed(kTimeout));
    ASSERT_TRUE(mvxtest::wait_until([&] { return holds_open(s.pid(), internal_main); }))
        << "logging never left the unmounted card";
    send("while the card is away");
    ASSERT_TRUE(mvxtest::wait_file_contains(internal_main, "while the card is away\n"));

    s.signal(SIGUSR1);
    ASSERT_TRUE(mvxtest::wait_until([&] { return holds_open(s.pid(), card_main); }))
        << "SIGUSR1 did not move logging back to the card";
    send("back on the card");
    ASSERT_TRUE(mvxtest::wait_file_contains(card_main, "back on the card\n"));
    ASSERT_TRUE(terminate(s));

    EXPECT_EQ(mvxtest::read_file(card_main), "on the card\nback on the card\n");
    EXPECT_EQ(mvxtest::read_file(internal_main), "while the card is away\n");
}

// A request sent while the daemon still starts (here while it waits for
// getprop, after the wipe and the privilege drop) waits for the loop
// instead of ending the process; getprop starts with no signal blocked
// all the same.
struct StartupSignalCase {
    const char *name;
    int sig;
};

void PrintTo(const StartupSignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalDuringStartup : public ::testing::TestWithParam<StartupSignalCase> {};

TEST_P(SignalDuringStartup, WaitsForTheLoopAndIsActedOn)
{
    const StartupSignalCase &c = GetParam();
    DaemonSession s;
    set_quiet_timeout(s, kNeverMs);
    GetpropStandIn getprop(s, true);
    uint64_t before = s.device().report().volume.connections;
    s.start({"-c", "m", "-f", "raw"});
    ASSERT_TRUE(mvxtest::wait_until([&] { return getprop.asked() > 0; })) << s.stderr_text();
    s.signal(c.sig);
    getprop.release();

    if (c.sig == SIGTERM) {
        sim::ExitStatus st = s.wait_exit();
        EXPECT_TRUE(st.exited && st.code == 1) << st.text() << "\n" << s.stderr_text();
    } else {
        ASSERT_TRUE(
            mvxtest::wait_until([&] { return s.device().report().volume.connections > before || !s.running(); }));
        ASSERT_TRUE(s.running()) << "the daemon never got ready: " << s.wait_exit(Millis(1)).text() << "\n"
                                 << s.stderr_text();
        // Re-applying the configuration reads the zone again.
        EXPECT_TRUE(mvxtest::wait_until([&] { return getprop.asked("persist.sys.timezone") == 2; }))
            << "SIGUSR1 was not acted on";
        write_entry(s, Stream::main, Entry{4, "Up", "still collecting"});
        ASSERT_TRUE(s.wait_drained(Stream::main));
        ASSERT_TRUE(terminate(s));
        EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), "still collecting\n");
    }
    std::vector<unsigned long long> masks = getprop.masks();
    EXPECT_FALSE(masks.empty());
    for (unsigned long long mask : masks)
        EXPECT_EQ(mask, 0u) << "getprop inherited blocked signals";
}

INSTANTIATE_TEST_SUITE_P(Run, SignalDuringStartup,
                         ::testing::Values(StartupSignalCase{"Sigusr1", SIGUSR1}, StartupSignalCase{"Sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<StartupSignalCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace run_e2e
