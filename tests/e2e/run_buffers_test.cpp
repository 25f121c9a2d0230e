// The channel buffers of a running daemon: large entries arrive whole and in
// order whatever their size against the 8192-byte buffers, kernel text
// arrives byte for byte, and the buffers are written at 4096 pending bytes
// or after the quiet time-out.
#include "tests/e2e/run_support.h"

#include <chrono>

namespace run_e2e {
namespace {

constexpr long kNeverMs = 24L * 3600 * 1000;

std::string stack_trace(int frames)
{
    std::string t = "FATAL EXCEPTION: main\njava.lang.IllegalStateException: could not execute method";
    for (int i = 0; i < frames - 2; i++)
        t += "\n\tat com.example.app.Frame" + std::to_string(i) + ".invoke(Frame" + std::to_string(i) +
             ".java:" + std::to_string(100 + i) + ")";
    return t;
}

std::string short_lines(size_t bytes)
{
    std::string t;
    for (int i = 0; t.size() < bytes; i++)
        t += "l" + std::to_string(i % 10) + "\n";
    return t;
}

struct LargeCase {
    const char *name;
    std::string message;
    // Formatted bytes already waiting in the same buffer (staying below the
    // 4096-byte flush with the radio line): with them a large entry no
    // longer fits the free space.
    size_t before_bytes;
};

// Listed by its name, not its bytes.
void PrintTo(const LargeCase &c, std::ostream *os)
{
    *os << c.name;
}

// The tag of the large entries, 14 characters: a threadtime prefix of 49.
constexpr const char *kLargeTag = "AndroidRuntime";

std::vector<LargeCase> large_cases()
{
    return {
        {"StackTrace40Lines", stack_trace(40), 0},
        {"StackTrace40LinesAfterText", stack_trace(40), 3900},
        {"Entry5000Bytes", std::string(5000, 'x'), 0},
        {"Entry5000BytesIntoAFilledBuffer", std::string(5000, 'y'), 3900},
        // A payload of 5100 bytes, all that one read of 5120 takes.
        {"LargestEntryReadWhole", std::string(5100 - 17, 'z'), 3900},
        // Each line gets the prefix: far more than a whole buffer...
        {"ShortLinesBeyondAWholeBuffer", short_lines(4000), 0},
        {"ShortLinesBeyondAWholeBufferAfterText", short_lines(4000), 3900},
        // ...or just over it (160 lines of 52 bytes).
        {"JustOverAWholeBuffer", short_lines(480), 2000},
    };
}

class LargeEntry : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeEntry, ArrivesWholeAndInOrder)
{
    const LargeCase &lc = GetParam();
    DaemonSession s;
    set_quiet_timeout(s, 50);
    ASSERT_TRUE(boot(s, {"-c", "mr", "-f", "threadtime"}));

    std::string main_text;
    std::string radio_text;
    auto send = [&](Stream stream, const Entry &e) {
        write_entry(s, stream, e);
        (stream == Stream::main ? main_text : radio_text) += formatted("threadtime", e);
    };
    send(Stream::radio, Entry{4, "RIL", "waits in another buffer", 600, 601});
    for (int i = 0; main_text.size() < lc.before_bytes; i++)
        send(Stream::main, Entry{4, "Before", "line " + std::to_string(i) + std::string(40, '.'), 10, 11});
    send(Stream::main, Entry{6, kLargeTag, lc.message, 4242, 4243, 1718000100, 250000000});
    send(Stream::main, Entry{4, "After", "the line after it", 10, 12});
    send(Stream::radio, Entry{4, "RIL", "after it on radio", 600, 602});

    // Each file is written in order: once its last line is there, so is
    // everything before it that was kept.
    const std::string main_file = internal_file(s, "log.main.txt");
    const std::string radio_file = internal_file(s, "log.radio.txt");
    ASSERT_TRUE(wait_file_ends_with(main_file, "the line after it\n"));
    ASSERT_TRUE(wait_file_ends_with(radio_file, "after it on radio\n"));
    EXPECT_EQ(mvxtest::read_file(main_file), main_text);
    EXPECT_EQ(mvxtest::read_file(radio_file), radio_text);
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(main_file), main_text) << "written twice?";
}

INSTANTIATE_TEST_SUITE_P(Collect, LargeEntry, ::testing::ValuesIn(large_cases()),
                         [](const ::testing::TestParamInfo<LargeCase> &info) { return std::string(info.param.name); });

struct KernelCase {
    const char *name;
    std::string text;
};

void PrintTo(const KernelCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string kernel_burst(size_t bytes)
{
    std::string t;
    for (int i = 0; t.size() < bytes; i++)
        t += "<6>[" + std::to_string(1000 + i) + ".000042] usb 1-1: new high-speed USB device number " +
             std::to_string(i) + "\n";
    return t;
}

std::string every_byte_value(int rounds)
{
    std::string t;
    for (int r = 0; r < rounds; r++)
        for (int b = 0; b < 256; b++)
            t.push_back(static_cast<char>(b));
    return t;
}

std::vector<KernelCase> kernel_cases()
{
    return {
        {"Lines", "<6>[    0.000000] Booting Linux on physical CPU 0x0\n<5>[    0.000000] Linux version 3.4.0\n"},
        {"BurstLargerThanTheBuffer", kernel_burst(100000)},
        // NULs, line ends, bytes above 127, no line end at the end.
        {"OddBytes", every_byte_value(40) + std::string("\r\n\0\0tail", 8)},
        {"OneByte", "x"},
    };
}

class KernelText : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelText, ArrivesByteForByte)
{
    const KernelCase &kc = GetParam();
    DaemonSession s;
    set_quiet_timeout(s, 50);
    ASSERT_TRUE(boot(s, {"-c", "k"}));
    // In pieces that the kernel ring can hold, as the kernel would log it.
    const size_t piece = 16384;
    for (size_t at = 0; at < kc.text.size(); at += piece) {
        std::string_view part = std::string_view(kc.text).substr(at, piece);
        ASSERT_TRUE(s.device().wait_kmsg_room(part.size(), kTimeout));
        s.device().write_kmsg(part);
    }
    const std::string file = internal_file(s, "log.kernel.txt");
    ASSERT_TRUE(mvxtest::wait_file_size(file, static_cast<long long>(kc.text.size())));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(s.device().report().kernel.bytes_dropped, 0u);
    std::string got = mvxtest::read_file(file);
    ASSERT_EQ(got.size(), kc.text.size());
    EXPECT_TRUE(got == kc.text) << "the kernel text differs from byte "
                                << std::mismatch(got.begin(), got.end(), kc.text.begin()).first - got.begin();
}

INSTANTIATE_TEST_SUITE_P(Collect, KernelText, ::testing::ValuesIn(kernel_cases()),
                         [](const ::testing::TestParamInfo<KernelCase> &info) { return std::string(info.param.name); });

// 4095 bytes pending across two channels stay in the buffers; the byte
// that makes 4096 writes every buffer out, without any time-out.
TEST(CollectFlushRule, WritesEveryBufferAt4096PendingBytes)
{
    DaemonSession s;
    set_quiet_timeout(s, kNeverMs);
    ASSERT_TRUE(boot(s, {"-c", "mk", "-f", "raw"}));
    const std::string main_file = internal_file(s, "log.main.txt");
    const std::string kernel_file = internal_file(s, "log.kernel.txt");

    std::string main_text;
    for (int i = 0; i < 40; i++) {
        Entry e{4, "Fill", std::string(99, static_cast<char>('a' + i % 26))};
        write_entry(s, Stream::main, e);
        main_text += formatted("raw", e);
    }
    ASSERT_EQ(main_text.size(), 4000u);
    std::string kernel_text(95, 'k');
    s.device().write_kmsg(kernel_text);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.wait_kmsg_drained());
    EXPECT_EQ(mvxtest::file_size(main_file), 0) << "written before 4096 bytes gathered";
    EXPECT_EQ(mvxtest::file_size(kernel_file), 0) << "written before 4096 bytes gathered";

    s.device().write_kmsg("!");
    kernel_text += "!";
    ASSERT_TRUE(mvxtest::wait_file_size(main_file, 4000));
    ASSERT_TRUE(mvxtest::wait_file_size(kernel_file, 96));
    EXPECT_EQ(mvxtest::read_file(main_file), main_text);
    EXPECT_EQ(mvxtest::read_file(kernel_file), kernel_text);

    // The count starts again from nothing after the flush.
    Entry next{4, "Fill", "after the flush"};
    write_entry(s, Stream::main, next);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    EXPECT_EQ(mvxtest::read_file(main_file), main_text);
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(main_file), main_text + formatted("raw", next));
}

// Less than 4096 bytes wait for the quiet time-out. The daemon cannot have
// read a line before it was sent, so until one time-out after sending the
// file must still be empty, and the text can appear no earlier than that.
TEST(CollectFlushRule, QuietTimeoutWritesWhatIsLeft)
{
    using Clock = std::chrono::steady_clock;
    const Millis quiet{1500};
    DaemonSession s;
    set_quiet_timeout(s, quiet.count());
    ASSERT_TRUE(boot(s, {"-c", "ms", "-f", "brief"}));
    const std::string main_file = internal_file(s, "log.main.txt");
    const std::string system_file = internal_file(s, "log.system.txt");

    for (int round = 0; round < 2; round++) {
        Entry m{4, "Quiet", "round " + std::to_string(round) + " main"};
        Entry y{5, "Quiet", "round " + std::to_string(round) + " system"};
        std::string main_before = mvxtest::read_file(main_file);
        std::string system_before = mvxtest::read_file(system_file);

        const Clock::time_point sent = Clock::now();
        write_entry(s, Stream::main, m);
        write_entry(s, Stream::system, y);
        ASSERT_TRUE(s.wait_drained(Stream::main));
        ASSERT_TRUE(s.wait_drained(Stream::system));
        std::string main_now = mvxtest::read_file(main_file);
        if (Clock::now() - sent < quiet)
            EXPECT_EQ(main_now, main_before) << "written before the quiet time-out";
        else
            std::printf("(round %d: checked too late to see the text still buffered)\n", round);

        const std::string main_after = main_before + formatted("brief", m);
        ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::read_file(main_file) == main_after; }))
            << mvxtest::read_file(main_file);
        EXPECT_GE(Clock::now() - sent, quiet);
        ASSERT_TRUE(mvxtest::wait_until(
            [&] { return mvxtest::read_file(system_file) == system_before + formatted("brief", y); }));
    }
    ASSERT_TRUE(terminate(s));
}

}  // namespace
}  // namespace run_e2e
