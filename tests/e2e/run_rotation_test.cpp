// Size rotation of a running daemon: at the limit of its location every file
// of the working log set becomes a compressed backup, and backups plus the
// working files hold everything sent, in order, exactly once.
#include "tests/e2e/run_support.h"

#include <map>

namespace run_e2e {
namespace {

constexpr long long kMiB = 1048576;
// The rotation is tested right after a buffer is written: a set ends at
// most one buffer past the limit.
constexpr long long kChannelBuffer = 8192;

// Numbered lines on every stream, kernel included, each kept as the raw
// format writes it.
class Traffic {
public:
    explicit Traffic(DaemonSession &s) : s_(s) {}

    // One round: a line on each stream that `streams` names (letters as -c).
    void round(const std::string &streams, size_t main_bytes)
    {
        const std::string seq = numbered();
        if (streams.find('m') != std::string::npos)
            text(Stream::main, seq + "main " + std::string(main_bytes, 'm'));
        if (streams.find('r') != std::string::npos)
            text(Stream::radio, seq + "radio " + std::string(220, 'r'));
        if (streams.find('s') != std::string::npos)
            text(Stream::system, seq + "system " + std::string(260, 's'));
        if (streams.find('e') != std::string::npos) {
            sim::EventValue v = sim::EventValue::of_string(seq + "event " + std::string(120, 'e'));
            s_.device().wait_room(Stream::events, 256, kTimeout);
            s_.device().write_event(20002, v, {});
            sent_["log.events.txt"] += v.text() + "\n";
        }
        if (streams.find('k') != std::string::npos) {
            std::string k = "<6>" + seq + "kernel " + std::string(100, 'k') + "\n";
            s_.device().wait_kmsg_room(k.size(), kTimeout);
            s_.device().write_kmsg(k);
            sent_["log.kernel.txt"] += k;
        }
    }

    const std::string &sent(const std::string &file) { return sent_[file]; }

    long long total() const
    {
        long long n = 0;
        for (const auto &[file, text] : sent_)
            n += static_cast<long long>(text.size());
        return n;
    }

private:
    std::string numbered()
    {
        return printed("seq=%07d ", rounds_++);
    }

    void text(Stream stream, const std::string &message)
    {
        Entry e{4, "Rotate", message};
        write_entry(s_, stream, e);
        sent_[file_of(stream)] += formatted("raw", e);
    }

    DaemonSession &s_;
    int rounds_ = 0;
    std::map<std::string, std::string> sent_;
};

std::string backup_name(int n, const std::string &file)
{
    return "backup." + std::to_string(n) + "." + file + ".gz";
}

// Checks a log directory after `rotations` rotations: every file has its
// compressed backups 0 .. rotations-1 and no uncompressed leftover, each
// set but the working one ends within one buffer past the limit, and per
// file the backups, oldest first, and then the working file give back the
// text sent.
void expect_rotated(const std::string &log_dir, Traffic &traffic, int rotations, long long limit)
{
    std::vector<long long> set_sizes(static_cast<size_t>(rotations), 0);
    for (const std::string &file : log_file_names()) {
        std::string history;
        for (int n = rotations - 1; n >= 0; n--) {
            const std::string path = log_dir + "/" + backup_name(n, file);
            ASSERT_TRUE(mvxtest::file_exists(path)) << path << "\n" << mvxtest::tree_text(log_dir);
            EXPECT_EQ(mode_of(path), 0640u) << path;
            EXPECT_FALSE(mvxtest::file_exists(log_dir + "/backup." + std::to_string(n) + "." + file)) << file;
            std::string text = mvxtest::read_gzip(path);
            set_sizes[static_cast<size_t>(rotations - 1 - n)] += static_cast<long long>(text.size());
            history += text;
        }
        EXPECT_FALSE(mvxtest::file_exists(log_dir + "/" + backup_name(rotations, file)))
            << "more rotations than expected\n"
            << mvxtest::tree_text(log_dir);
        history += mvxtest::read_file(log_dir + "/" + file);
        const std::string &sent = traffic.sent(file);
        EXPECT_EQ(history.size(), sent.size()) << file;
        EXPECT_TRUE(history == sent) << file << ": backups and working file differ from what was sent";
    }
    for (size_t i = 0; i < set_sizes.size(); i++) {
        EXPECT_GE(set_sizes[i], limit) << "set " << i << " rotated before the limit";
        EXPECT_LT(set_sizes[i], limit + kChannelBuffer) << "set " << i << " went on past the limit";
    }
}

// Whether the rotation that makes backup `n` has ended, its backups all
// compressed.
bool rotation_done(const std::string &log_dir, int n)
{
    if (!mvxtest::file_exists(log_dir + "/" + backup_name(n, "log.kernel.txt")))
        return false;
    for (const std::string &file : log_file_names()) {
        if (!mvxtest::file_exists(log_dir + "/" + backup_name(0, file)) ||
            mvxtest::file_exists(log_dir + "/backup.0." + file))
            return false;
    }
    return true;
}

// Rounds until `rotations` rotations have happened plus a little more for
// the working files. Each rotation's compressions end before the text of
// the next one is sent: a rotation due while they still run is put off,
// and its set runs past the limit by what they take.
void send_until_rotated(DaemonSession &s, Traffic &traffic, const std::string &streams, const std::string &log_dir,
                        int rotations, long long limit, size_t main_bytes)
{
    for (int r = 1; r <= rotations; r++) {
        const long long due = r * (limit + kChannelBuffer) + kChannelBuffer;
        while (traffic.total() < due)
            traffic.round(streams, main_bytes);
        ASSERT_TRUE(s.wait_all_drained());
        ASSERT_TRUE(s.wait_kmsg_drained());
        ASSERT_TRUE(mvxtest::wait_until([&] { return rotation_done(log_dir, r - 1); })) << mvxtest::tree_text(log_dir);
    }
    const long long goal = rotations * limit + limit / 4;
    while (traffic.total() < goal)
        traffic.round(streams, main_bytes);
    ASSERT_TRUE(s.wait_all_drained());
    ASSERT_TRUE(s.wait_kmsg_drained());
    // SIGTERM does not wait for compressions; the checks want them done.
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
}

TEST(RunRotation, OneMiBSetsOnASecondaryCard)
{
    DaemonSession s;
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = card + "/logger";
    ASSERT_TRUE(boot(s, {"-c", "mrsek", "-f", "raw", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}}));
    Traffic traffic(s);
    send_until_rotated(s, traffic, "mrsek", log_dir, 3, kMiB, 700);
    ASSERT_TRUE(terminate(s));
    expect_rotated(log_dir, traffic, 3, kMiB);
    EXPECT_EQ(mvxtest::tree_text(s.path(kInternalLogDir)).find("backup."), std::string::npos)
        << "rotated on internal storage too";
}

// The internal limit is fixed whatever -s says.
TEST(RunRotation, TenMiBSetsOnInternalStorage)
{
    DaemonSession s;
    const std::string log_dir = s.path(kInternalLogDir);
    ASSERT_TRUE(boot(s, {"-c", "mk", "-f", "raw", "-s", "1"}));
    Traffic traffic(s);
    send_until_rotated(s, traffic, "mk", log_dir, 1, 10 * kMiB, 3000);
    ASSERT_TRUE(terminate(s));
    expect_rotated(log_dir, traffic, 1, 10 * kMiB);
}

}  // namespace
}  // namespace run_e2e
