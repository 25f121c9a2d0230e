// Whatever a logger hands over, the daemon goes on: malformed entries are
// dropped or decoded within their bytes, a source that hangs up is closed
// while the others go on, and a logger read that returns nothing ends the
// process only after the buffers are written out.
#include "tests/e2e/run_support.h"

namespace run_e2e {
namespace {

// What one written entry must leave in the file (brief format).
struct Malformed {
    const char *name;
    Stream stream;
    std::string entry;     // header included, as the device hands it over
    std::string expected;  // "" when it must leave nothing
};

sim::EntryOrigin origin()
{
    return sim::EntryOrigin{321, 322, 1718000000, 0};
}

std::string brief(int priority, const std::string &tag, const std::string &message)
{
    return formatted("brief", Entry{priority, tag, message, origin().pid, origin().tid});
}

std::vector<Malformed> malformed_entries()
{
    using sim::make_entry;
    using sim::make_entry_with_length;
    using sim::text_payload;
    const std::string header = make_entry("", origin());
    std::string bad_type;
    sim::put_le32(bad_type, 20002);
    bad_type += '\x09';
    bad_type += "junk";
    std::string short_string;
    sim::put_le32(short_string, 20002);
    short_string += '\x02';
    sim::put_le32(short_string, 1000);  // claims 1000 bytes, has 3
    short_string += "abc";
    std::string long_message(6000, 'L');

    return {
        {"ShorterThanAHeader", Stream::main, header.substr(0, 11), ""},
        {"HeaderOnly", Stream::main, header, ""},
        {"PayloadOfTwoBytes", Stream::main, make_entry("\x04T", origin()), ""},
        {"NoNulAtAll", Stream::main, make_entry("\x04TagWithoutAnyNul", origin()), ""},
        {"LengthBeyondTheRead", Stream::main, make_entry_with_length(400, text_payload(4, "Len", "kept"), origin()),
         brief(4, "Len", "kept")},
        {"LengthFieldAtItsLargest", Stream::radio,
         make_entry_with_length(0xffff, text_payload(5, "Max", "clamped"), origin()), brief(5, "Max", "clamped")},
        {"LengthShorterThanThePayload", Stream::main,
         make_entry_with_length(11, text_payload(4, "Cut", "message cut short"), origin()), brief(4, "Cut", "messa")},
        {"MessageWithoutItsNul", Stream::system, make_entry(std::string("\x06Open\0unterminated", 18), origin()),
         brief(6, "Open", "unterminate")},
        // One read takes 5120 bytes: the rest of a longer entry is not read.
        {"LongerThanARead", Stream::main, make_entry(text_payload(4, "Huge", long_message), origin()),
         brief(4, "Huge", long_message.substr(0, 5100 - 7))},
        {"GarbagePriority", Stream::main, make_entry(text_payload(200, "Odd", "priority 200"), origin()),
         brief(200, "Odd", "priority 200")},
        {"PriorityZero", Stream::main, make_entry(text_payload(0, "Zero", "filtered"), origin()), ""},
        {"EmptyTag", Stream::radio, make_entry(text_payload(3, "", "no tag"), origin()), brief(3, "", "no tag")},
        {"EventWithABadType", Stream::events, make_entry(bad_type, origin()), ""},
        {"EventStringPastItsEnd", Stream::events, make_entry(short_string, origin()), ""},
        {"EventShorterThanATag", Stream::events, make_entry("\x01\x02", origin()), ""},
        {"EventWithATextEntry", Stream::events, make_entry(text_payload(4, "Text", "in events"), origin()), ""},
    };
}

TEST(CollectMalformedEntries, NeverStopTheDaemonAndValidOnesStillArrive)
{
    DaemonSession s;
    set_quiet_timeout(s, 20);
    ASSERT_TRUE(boot(s, {"-c", "mres", "-f", "brief"}));
    std::string expected[sim::kStreamCount];
    int n = 0;
    for (const Malformed &m : malformed_entries()) {
        s.device().write_raw(m.stream, m.entry);
        expected[static_cast<int>(m.stream)] += m.expected;
        // A valid entry behind each one, on every stream.
        std::string marker = "valid after " + std::string(m.name);
        if (m.stream == Stream::events) {
            sim::EventValue v =
                sim::EventValue::of_list({sim::EventValue::of_int(++n), sim::EventValue::of_string(m.name)});
            s.device().write_event(20001, v, origin());
            expected[static_cast<int>(Stream::events)] += formatted("brief", event_as_entry("boot_stage", v, origin()));
        } else {
            s.device().write_text(m.stream, 4, "Valid", marker, origin().pid, origin().tid);
            expected[static_cast<int>(m.stream)] += brief(4, "Valid", marker);
        }
        ASSERT_TRUE(s.wait_drained(m.stream)) << m.name;
        ASSERT_TRUE(s.running()) << "after " << m.name << ": " << s.wait_exit(Millis(1)).text() << "\n"
                                 << s.stderr_text();
    }
    for (Stream stream : sim::kStreams) {
        const std::string file = internal_file(s, file_of(stream));
        const std::string &want = expected[static_cast<int>(stream)];
        // Each stream ends with a valid entry, and its file is written in order.
        const std::string last_line = want.substr(want.rfind('\n', want.size() - 2) + 1);
        EXPECT_TRUE(wait_file_ends_with(file, last_line)) << file_of(stream);
        EXPECT_EQ(mvxtest::read_file(file), want) << file_of(stream);
    }
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(s.stderr_text(), "");
}

// A hang-up closes that source alone; the others go on, and the daemon
// never reads the closed one again.
TEST(CollectHangup, ClosesThatSourceAndTheOthersGoOn)
{
    DaemonSession s;
    set_quiet_timeout(s, 20);
    ASSERT_TRUE(boot(s, {"-c", "mrk", "-f", "raw"}));
    auto line = [&](Stream stream, const std::string &text) {
        write_entry(s, stream, Entry{4, "Hang", text});
        return text + "\n";
    };
    std::string main_text = line(Stream::main, "main before");
    std::string radio_text = line(Stream::radio, "radio before");
    std::string kernel_text = "kernel before\n";
    s.device().write_kmsg(kernel_text);
    ASSERT_TRUE(s.wait_drained(Stream::radio));
    ASSERT_TRUE(s.wait_kmsg_drained());

    s.device().hangup(Stream::radio);
    s.device().hangup_kmsg();
    for (int i = 0; i < 20; i++) {
        main_text += line(Stream::main, "main after " + std::to_string(i));
        s.device().write_text(Stream::radio, 4, "Hang", "radio after " + std::to_string(i));
    }
    const std::string main_file = internal_file(s, "log.main.txt");
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::read_file(main_file) == main_text; }))
        << mvxtest::read_file(main_file);
    ASSERT_TRUE(s.running()) << s.wait_exit(Millis(1)).text();
    ASSERT_TRUE(terminate(s));

    EXPECT_EQ(mvxtest::read_file(main_file), main_text);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.radio.txt")), radio_text);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.kernel.txt")), kernel_text);
}

// A logger that hangs up with entries still queued, whose lines are
// shorter than the entries read (brief with long tags): the drain reads past
// the last entry, the read returns 0, and the daemon ends with status 1
// after writing out every buffer, the other channels' text included.
TEST(CollectHangup, ReadReturningNothingWritesTheBuffersThenEnds)
{
    DaemonSession s;
    set_quiet_timeout(s, 24L * 3600 * 1000);
    ASSERT_TRUE(boot(s, {"-c", "mr", "-f", "brief"}));
    std::string radio_text;
    for (int i = 0; i < 3; i++) {
        Entry e{4, "Radio", "buffered on radio " + std::to_string(i)};
        write_entry(s, Stream::radio, e);
        radio_text += formatted("brief", e);
    }
    ASSERT_TRUE(s.wait_drained(Stream::radio));

    std::string main_text;
    {
        Paused paused(s);
        ASSERT_TRUE(paused.held());
        for (int i = 0; i < 6; i++) {
            Entry e{4, "AVeryLongTagOfThirtyTwoCharacter", "queued " + std::to_string(i)};
            write_entry(s, Stream::main, e);
            main_text += formatted("brief", e);
        }
        ASSERT_TRUE(wait_in_socket(s, Stream::main));
        s.device().hangup(Stream::main);
    }
    sim::ExitStatus st = s.wait_exit();
    EXPECT_TRUE(st.exited && st.code == 1) << st.text() << "\n" << s.stderr_text();
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), main_text);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.radio.txt")), radio_text);
}

}  // namespace
}  // namespace run_e2e
