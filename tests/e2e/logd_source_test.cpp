// The daemon on a device without logger devices: the streams come from the
// log service's reader socket. The same entries make the same files as on
// the logger devices, whatever header version the service speaks; the
// ring's content from before the start is stored; a connection that the
// service ends is made again and no entry is stored twice or lost, also
// after the service was down a while with nothing else to wake the daemon;
// hostile messages are dropped and collection goes on.
#include "tests/e2e/run_support.h"

#include "sim/traffic.h"

#include <chrono>
#include <map>
#include <thread>

namespace run_e2e {
namespace {

using sim::Platform;

std::map<std::string, std::string> stored_files(DaemonSession &s)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : log_file_names())
        files[name] = mvxtest::read_file(internal_file(s, name));
    return files;
}

// One run of generated traffic on all four streams and the kernel log,
// started after the daemon, and the files it leaves.
std::map<std::string, std::string> run_traffic(Platform platform, int header_version, uint64_t entries)
{
    DaemonSession s(platform);
    if (s.device().log_service() != nullptr)
        s.device().log_service()->set_header_version(header_version);
    EXPECT_TRUE(boot(s, {"-f", "threadtime"}));
    for (Stream stream : sim::kStreams)
        EXPECT_TRUE(s.wait_reader(stream)) << sim::stream_name(stream);
    sim::TrafficPlan plan;
    plan.entries = entries;
    plan.kmsg_lines = 50;
    plan.seed = 7;
    EXPECT_TRUE(sim::feed_traffic(s.device(), plan));
    EXPECT_TRUE(s.wait_all_drained());
    EXPECT_TRUE(s.wait_kmsg_drained());
    EXPECT_TRUE(terminate(s));
    sim::Report r = s.device().report();
    for (Stream stream : sim::kStreams)
        EXPECT_EQ(r.streams[static_cast<int>(stream)].entries_dropped, 0u) << sim::stream_name(stream);
    return stored_files(s);
}

class LogdHeaderVersion : public ::testing::TestWithParam<int> {};

TEST_P(LogdHeaderVersion, SameEntriesMakeTheSameFilesAsOnTheLoggerDevices)
{
    const auto legacy = run_traffic(Platform::legacy, 0, 1500);
    const auto logd = run_traffic(Platform::logd, GetParam(), 1500);
    for (const auto &[name, text] : legacy) {
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_TRUE(logd.at(name) == text) << name << " differs (" << logd.at(name).size() << " bytes against "
                                           << text.size() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, LogdHeaderVersion, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Version" + std::to_string(info.param);
                         });

// Each connection asks for one stream: the service sees one reader per
// stream, and none for a stream that is not collected.
TEST(LogdSource, OneConnectionPerCollectedStream)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {"-c", "mek"}));
    ASSERT_TRUE(s.wait_reader(Stream::main));
    ASSERT_TRUE(s.wait_reader(Stream::events));
    ASSERT_TRUE(terminate(s));
    sim::Report r = s.device().report();
    const uint64_t expected[] = {1, 0, 1, 0};
    for (Stream stream : sim::kStreams)
        EXPECT_EQ(r.streams[static_cast<int>(stream)].readers_accepted, expected[static_cast<int>(stream)])
            << sim::stream_name(stream);
}

// The platforms are told apart by the logger devices, not by their
// directory: one left empty is no logger driver.
TEST(LogdSource, AnEmptyLoggerDirectoryIsNoLoggerDriver)
{
    DaemonSession s(Platform::logd);
    ASSERT_EQ(mkdir(s.path("dev/log").c_str(), 0755), 0);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    Entry e{4, "Empty", "read from the log service"};
    write_entry(s, Stream::main, e);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), formatted("threadtime", e));
}

// What the service held before the daemon started (the early boot) is
// stored first.
TEST(LogdSource, FirstStartStoresWhatTheRingHeldBefore)
{
    DaemonSession s(Platform::logd);
    std::string want;
    for (int i = 0; i < 200; i++) {
        Entry e{4, "Early", "before start " + std::to_string(i)};
        write_entry(s, Stream::main, e);
        want += formatted("threadtime", e);
    }
    ASSERT_TRUE(boot(s, {}));
    Entry late{4, "Late", "after start"};
    write_entry(s, Stream::main, late);
    want += formatted("threadtime", late);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), want);
}

// The service ends the connection now and then, in the middle of steady
// traffic whose entries all carry the same time: each connection made
// again starts at that time, and the entries of that time already stored
// come again and are skipped.
TEST(LogdSource, ConnectionEndedByTheServiceLosesAndDoublesNothing)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {"-c", "ms"}));
    ASSERT_TRUE(s.wait_reader(Stream::main));
    std::string want_main;
    std::string want_system;
    uint64_t connections = 1;
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 100; i++) {
            Entry e{4, "Steady", "round " + std::to_string(round) + " entry " + std::to_string(i)};
            write_entry(s, Stream::main, e);
            want_main += formatted("threadtime", e);
            Entry sys{5, "Sys", "system " + std::to_string(round * 100 + i)};
            sys.sec += round;   // times that move on too
            write_entry(s, Stream::system, sys);
            want_system += formatted("threadtime", sys);
        }
        if (round == 2) {
            ASSERT_TRUE(s.wait_drained(Stream::main));
        }
        s.device().hangup(Stream::main);
        connections++;
        ASSERT_TRUE(s.device().wait_reader(Stream::main, kTimeout, connections)) << "no new connection";
        ASSERT_TRUE(s.device().wait_reader(Stream::system, kTimeout, connections));
    }
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.wait_drained(Stream::system));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), want_main);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.system.txt")), want_system);
}

// The service ends every connection and is down for a while: each connect
// is accepted and closed before its command is read. Nothing else comes in
// meanwhile (no volume daemon traffic, no kernel log, no flush due), so only
// the daemon's own retry timer brings it back; its pauses grow, so the
// connects of those seconds stay few. Once the service is up again the
// daemon is connected within a few seconds and stores what was written
// meanwhile, each entry once.
TEST(LogdSource, AServiceThatIsDownIsTriedAgainWithGrowingPauses)
{
    DaemonSession s(Platform::logd);
    sim::LogService &svc = *s.device().log_service();
    set_quiet_timeout(s, 3600 * 1000);   // no flush time-out wakes the loop either
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw"}));
    ASSERT_TRUE(s.wait_reader(Stream::main));
    std::string want;
    auto write_twenty = [&](const std::string &tag, const std::string &text) {
        for (int i = 0; i < 20; i++) {
            Entry e{4, tag, text + " " + std::to_string(i)};
            write_entry(s, Stream::main, e);
            want += formatted("raw", e);
        }
    };
    write_twenty("Up", "before the service went down");
    ASSERT_TRUE(s.wait_drained(Stream::main));
    // Older than one second: its end makes the next connect immediate.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    svc.refuse_readers(true);
    s.device().hangup(Stream::main);
    write_twenty("Down", "while the service was down");
    ASSERT_TRUE(mvxtest::wait_until([&] { return svc.refused_readers() >= 3; }))
        << "not tried again: " << svc.refused_readers() << " connects";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t refused = svc.refused_readers();
    // Pauses of 100 ms doubling give about six connects in these seconds;
    // a connect in every pass would give thousands.
    EXPECT_LE(refused, 20u) << "connects while the service was down";

    const uint64_t connections = s.device().report().streams[0].readers_accepted;
    svc.refuse_readers(false);
    // Four times the longest pause: what reconnects is the retry, not a
    // time-out of something else.
    ASSERT_TRUE(s.device().wait_reader(Stream::main, Millis(20000), connections + 1)) << "not connected again";
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.running());
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), want);
}

// At start, as on the logger devices, a stream that cannot be read fails
// the setup: the retry is for a service that went away later.
TEST(LogdSource, NoServiceAtStartFailsTheSetup)
{
    DaemonSession s(Platform::logd);
    ASSERT_EQ(unlink(s.path("dev/socket/logdr").c_str()), 0);
    s.start({"-c", "m"});
    sim::ExitStatus st = s.wait_exit();
    EXPECT_TRUE(st.exited && st.code == 0) << st.text();
    EXPECT_EQ(s.stderr_text(), daemon_message('E', s.pid(), "Error in morvex setup.\n"));
}

// Messages that are no entry of the stream are dropped one by one; the
// entries around them are stored, and the daemon runs on.
TEST(LogdSource, HostileMessagesAreDroppedAndCollectionGoesOn)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    sim::LogService &svc = *s.device().log_service();
    auto header = [](uint16_t len, uint16_t size, uint32_t lid) {
        std::string h;
        sim::put_le16(h, len);
        sim::put_le16(h, size);
        for (uint32_t v : {1u, 2u, 1718000000u, 0u})
            sim::put_le32(h, v);
        for (size_t at = 20; at < size && at < 28; at += 4)
            sim::put_le32(h, at == 20 ? lid : 0);
        return h;
    };
    const std::string text = sim::text_payload(4, "Bad", "never stored");
    Entry before{4, "Good", "before"};
    write_entry(s, Stream::main, before);
    svc.push_raw(0, header(uint16_t(text.size()), 12, 0) + text);       // header smaller than 20
    svc.push_raw(0, header(uint16_t(text.size()), 4000, 0) + text);     // larger than the message
    svc.push_raw(0, header(uint16_t(text.size()), 28, 1) + text);       // another stream's
    svc.push_raw(0, header(uint16_t(text.size()), 28, 0x7fffffff) + text);   // a log id out of range
    svc.push_raw(0, std::string("\x05\x00\x14", 3));                    // shorter than any header
    svc.push_raw(0, header(60000, 28, 0) + text);                       // a length it does not have
    svc.push_raw(0, std::string(5120, '\xff'));
    Entry after{4, "Good", "after"};
    write_entry(s, Stream::main, after);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.running());
    ASSERT_TRUE(terminate(s));
    std::string stored = mvxtest::read_file(internal_file(s, "log.main.txt"));
    const std::string cut = formatted("threadtime", Entry{4, "Bad", "never stored", 1, 2});
    EXPECT_EQ(stored, formatted("threadtime", before) + cut + formatted("threadtime", after));
}

}  // namespace
}  // namespace run_e2e
