// The host's kernel messages as the device's kernel log: /dev/kmsg records
// turned into /proc/kmsg lines, and the forwarding of a record source into
// the simulated kernel log; and the morvex-sim option that does it.
#include "sim/device.h"
#include "sim/host_kmsg.h"
#include "sim/launcher.h"
#include "tests/support/daemon_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

struct RecordCase {
    const char *record;
    const char *line;   // null: the record does not parse
};

const RecordCase kRecords[] = {
    {"6,339,5140900,-;NET: Registered protocol family 10\n", "<6>[    5.140900] NET: Registered protocol family 10\n"},
    // The dictionary after the text is not part of the line.
    {"3,2,12345678901,-;usb 1-1: device descriptor read/64, error -71\n SUBSYSTEM=usb\n DEVICE=c189:1\n",
     "<3>[12345.678901] usb 1-1: device descriptor read/64, error -71\n"},
    // Uptimes beyond five digits of seconds widen the field, as the kernel's.
    {"4,9,123456789012,-;late\n", "<4>[123456.789012] late\n"},
    {"0,0,0,-;Linux version 6.1\n", "<0>[    0.000000] Linux version 6.1\n"},
    // Facility and level together: a message written from user space.
    {"14,77,1000000,-;init: starting service 'logd'\n", "<14>[    1.000000] init: starting service 'logd'\n"},
    // Newer kernels add fields after the flags; continuation flags do not matter.
    {"6,10,2000001,c,caller=T1;text\n", "<6>[    2.000001] text\n"},
    {"6,11,2000002,+;\n", "<6>[    2.000002] \n"},
    // Escaped bytes stay as the kernel wrote them; a record without its line end works too.
    {"6,12,3,-;bad \\x01 byte; and a semicolon", "<6>[    0.000003] bad \\x01 byte; and a semicolon\n"},
    {"", nullptr},
    {"6,1,2,-", nullptr},
    {"6,1;text\n", nullptr},
    {"x,1,2,-;text\n", nullptr},
    {"6,1,-2,-;text\n", nullptr},
    {"6,,2,-;text\n", nullptr},
    {"99999999999999999999,1,2,-;text\n", nullptr},
    {"2000,1,2,-;text\n", nullptr},
};

TEST(HostKmsg, RecordsBecomeProcKmsgLines)
{
    for (const RecordCase &c : kRecords) {
        std::optional<std::string> line = sim::kmsg_record_line(c.record);
        if (c.line == nullptr) {
            EXPECT_FALSE(line) << c.record;
        } else {
            ASSERT_TRUE(line) << c.record;
            EXPECT_EQ(*line, c.line) << c.record;
        }
    }
}

// A SEQPACKET pair keeps one record a read, as /dev/kmsg hands them out.
TEST(HostKmsg, ForwardsEveryRecordIntoTheKernelLogInOrder)
{
    mvxtest::TempDir dir;
    sim::Device dev(dir.path());
    dev.keep_deliveries(true);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const std::string records[] = {"6,1,1500000,-;first\n SUBSYSTEM=x\n", "garbage", "4,2,2500000,-;second\n"};
    for (const std::string &r : records)
        ASSERT_EQ(write(pair[1], r.data(), r.size()), static_cast<ssize_t>(r.size()));
    close(pair[1]);   // the source ends after them

    std::atomic<bool> stop{false};
    sim::HostKmsgCounts c = sim::forward_kmsg_records(pair[0], dev, stop);
    close(pair[0]);
    EXPECT_EQ(c.records, 2u);
    EXPECT_EQ(c.malformed, 1u);
    EXPECT_EQ(c.lost, 0u);
    std::string want = "<6>[    1.500000] first\n<4>[    2.500000] second\n";
    ASSERT_TRUE(mvxtest::wait_until([&] { return dev.report().kernel.bytes_delivered == want.size(); }));
    EXPECT_EQ(dev.take_delivered_kmsg(), want);
}

TEST(HostKmsg, StopEndsAWaitingForward)
{
    mvxtest::TempDir dir;
    sim::Device dev(dir.path());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
    std::atomic<bool> stop{false};
    sim::HostKmsgCounts c;
    std::thread t([&] { c = sim::forward_kmsg_records(pair[0], dev, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    t.join();
    EXPECT_EQ(c.records, 0u);
    close(pair[0]);
    close(pair[1]);
}

TEST(HostKmsg, OpeningNeedsRootAndSaysWhy)
{
    std::string why;
    int fd = sim::open_host_kmsg(&why, "/nonexistent/kmsg");
    EXPECT_EQ(fd, -1);
    if (geteuid() != 0)
        EXPECT_NE(why.find("not root"), std::string::npos) << why;
    else
        EXPECT_NE(why.find("cannot read /nonexistent/kmsg"), std::string::npos) << why;
}

// The command: the host's messages reach the kernel log when we may read
// them; otherwise it says why and serves the device all the same.
TEST(HostKmsgCommand, ForwardsOrSaysWhyNot)
{
    mvxtest::TempDir dir;
    sim::Launch launch;
    launch.program = mvxtest::sim_binary();
    launch.emulator = mvxtest::emulator();
    launch.args = {"--sysroot", dir / "d", "--forward-host-kmsg", "--duration", "1"};
    launch.stdout_path = dir / "sim.out";
    launch.stderr_path = dir / "sim.err";
    sim::Process sim_run(launch);
    sim::ExitStatus st = sim_run.wait_or_kill(mvxtest::kTimeout);
    ASSERT_TRUE(st.exited && st.code == 0) << st.text() << "\n" << sim_run.stderr_text();
    std::string report = sim_run.stdout_text();
    std::string err = sim_run.stderr_text();
    if (geteuid() != 0) {
        EXPECT_NE(report.find("host-kmsg off (not root"), std::string::npos) << report;
        EXPECT_NE(err.find("going on without the host's kernel messages"), std::string::npos) << err;
        return;
    }
    if (report.find("host-kmsg off (") != std::string::npos) {
        EXPECT_NE(err.find("cannot read /dev/kmsg"), std::string::npos) << err;
        return;
    }
    size_t at = report.find("host-kmsg records=");
    ASSERT_NE(at, std::string::npos) << report;
    if (std::stoull(report.substr(at + 18)) > 0) {
        EXPECT_EQ(report.find("kernel  sent=0 "), std::string::npos) << "forwarded lines reach the kernel log\n"
                                                                     << report;
    }
}

}  // namespace
