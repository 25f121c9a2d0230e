// Storage locations: the boot selection, the volume daemon's messages, the
// switch between locations and carrying the working files along.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "files/files.h"
#include "storage/storage.h"
#include "tests/daemon/storage_fixture.h"

using namespace morvex_test;

namespace {

// Runs the storage code against temporary directories that stand for the three locations and
// checks where logging ends up. The order of locations and the text predicates come first. Then
// react_to_volume_message gets ready-made texts, handle_volume_message gets the same texts as
// bytes through a socket pair, and move_logging and copy_current_logs are called directly. The
// tests work on process-wide state such as current_location, channels, sources, config and
// archive_record, so looped cases put back what an earlier round changed before they start logging
// again.
constexpr const char *MOUNTED = "state changed from 3 (Checking) to 4 (Mounted)";
// This text also contains "4 (Mounted)", and the mounted text contains "3 (Checking)". A matcher
// that looked for a state name alone would take an unmount for a mount, so the state being entered
// has to decide.
constexpr const char *UNMOUNTING = "state changed from 4 (Mounted) to 5 (Unmounting)";
// A state change that must cause no reaction, even when it names a known root.
constexpr const char *CHECKING = "state changed from 1 (Idle-Unmounted) to 3 (Checking)";

// Builds daemon messages around whatever root a location has at that moment, so a text must be
// made while the root is set. The texts carry no closing NUL; tests that go through the socket add
// it themselves.
class LocationTest : public StorageTest {
protected:
    // The space after the root is part of what is tested: mount_point_matches accepts a root only
    // when a space follows it.
    std::string message(StorageLocation loc, const std::string &event) const
    {
        return "605 Volume sdcard " + root(loc) + " " + event;
    }
    std::string bad_removal(StorageLocation loc) const { return "632 Volume sdcard " + root(loc) + " bad removal (179:1)"; }

    // Logging sits on `loc`, with one line already in each working file.
    void logging_on(StorageLocation loc)
    {
        // ASSERT_* needs a function returning void, and a failure leaves this helper, not the test
        // that called it.
        ASSERT_EQ(open_logging_in(loc), 0);
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            std::string line = std::string("line of ") + channel_file_names[i].text + "\n";
            // Written straight to the descriptor, so the line is in the file at once with no
            // buffer to flush. The channel's file name in it shows later which file a text came
            // from.
            ASSERT_EQ(write(channels[i].out_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
    }
    // Must stay the same text that logging_on writes, since tests compare whole files with it.
    static std::string line_of(int i) { return std::string("line of ") + channel_file_names[i].text + "\n"; }

    // Collects what the reaction logs to stderr. Only one stderr capture can be active at a time,
    // so a test must not call this between its own CaptureStderr and GetCapturedStderr.
    std::string react_capturing(const std::string &text)
    {
        testing::internal::CaptureStderr();
        react_to_volume_message(text.c_str());
        return testing::internal::GetCapturedStderr();
    }
};

// ---- the fall-back order ----------------------------------------------------

TEST(FallBackOrder, SecondaryThenExternalThenInternal)
{
    EXPECT_EQ(fallback_of(LOC_SECONDARY), LOC_EXTERNAL);
    EXPECT_EQ(fallback_of(LOC_EXTERNAL), LOC_INTERNAL);
    EXPECT_EQ(fallback_of(LOC_INTERNAL), LOC_INTERNAL) << "nothing below internal storage";
    // 3 is one past the last location; a value out of range falls back to internal storage.
    EXPECT_EQ(fallback_of(static_cast<StorageLocation>(3)), LOC_INTERNAL);
    EXPECT_EQ(ranks_above(LOC_SECONDARY, LOC_EXTERNAL), 1);
    EXPECT_EQ(ranks_above(LOC_EXTERNAL, LOC_INTERNAL), 1);
    EXPECT_EQ(ranks_above(LOC_SECONDARY, LOC_INTERNAL), 1);
    EXPECT_EQ(ranks_above(LOC_EXTERNAL, LOC_SECONDARY), 0);
    // The ranking is strict: a location does not rank above itself.
    EXPECT_EQ(ranks_above(LOC_INTERNAL, LOC_INTERNAL), 0);
}

// ---- boot location --------------------------------------------------------

TEST_F(LocationTest, LocationWritableTestsTheRoot)
{
    EXPECT_EQ(location_writable(LOC_SECONDARY), 1);
    EXPECT_EQ(location_writable(static_cast<StorageLocation>(3)), 0);
    EXPECT_EQ(location_writable(static_cast<StorageLocation>(-1)), 0);
    // A root that is set but does not exist on disk gives 0, just as a location with no root does
    // below.
    set_root(LOC_EXTERNAL, tmp.path() + "/absent");
    EXPECT_EQ(location_writable(LOC_EXTERNAL), 0);
    drop_location(LOC_EXTERNAL);
    EXPECT_EQ(location_writable(LOC_EXTERNAL), 0);
    // Permission bits do not hold back a process running as root, so the check runs only if
    // make_unwritable reports success.
    if (make_unwritable(root(LOC_SECONDARY))) {
        EXPECT_EQ(location_writable(LOC_SECONDARY), 0);
        make_writable(root(LOC_SECONDARY));
    }
}

TEST_F(LocationTest, BootOnWritableSecondaryIsSilent)
{
    config.set_size_mb = 20;
    config.use_secondary = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvex_io_boot_finish(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(current_location, LOC_SECONDARY);
    EXPECT_TRUE(open_in(LOC_SECONDARY));
    // The configured size is in units of 1048576 bytes, so 20 gives a limit of 20971520 bytes on
    // this card.
    EXPECT_EQ(morvex_logfile_max(), 20 * 1048576);
}

TEST_F(LocationTest, BootFallsBackAlongTheOrder)
{
    struct Case {
        const char *what;
        bool has_secondary;
        bool secondary_log_dir_blocked;   // a plain file where the log directory should be
        bool has_external;
        // Only LOC_SECONDARY turns config.use_secondary on below; another value, LOC_EXTERNAL
        // included, turns it off.
        StorageLocation preferred;
        StorageLocation expected;
        // A location without a root is passed over silently. The message is expected only when a
        // location that has a root could not be set up.
        bool boot_message;
    } cases[] = {
        {"no secondary root, external used", false, false, true, LOC_SECONDARY, LOC_EXTERNAL, false},
        {"no card at all", false, false, false, LOC_SECONDARY, LOC_INTERNAL, false},
        {"secondary log directory unusable", true, true, true, LOC_SECONDARY, LOC_EXTERNAL, true},
        {"secondary unusable, no external", true, true, false, LOC_SECONDARY, LOC_INTERNAL, true},
        {"internal preferred", true, false, true, LOC_INTERNAL, LOC_INTERNAL, false},
    };
    for (const Case &c : cases) {
        // A new directory for each round, so the plain file planted in one case cannot block the
        // log directory of the next.
        TempDir dir;
        static constexpr const char *names[LOC_COUNT] = {"int", "ext", "sec"};
        // The names follow the numeric order of the locations. Setting the three roots here also
        // brings back those that the previous round dropped, so the drops have to come after this
        // loop.
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            ASSERT_EQ(mkdir((dir.path() + "/" + names[loc]).c_str(), 0755), 0);
            set_root(static_cast<StorageLocation>(loc), dir.path() + "/" + names[loc]);
        }
        if (!c.has_secondary)
            drop_location(LOC_SECONDARY);
        if (!c.has_external)
            drop_location(LOC_EXTERNAL);
        // With this file in place the secondary root is still writable, but no log directory can
        // be made or opened under it. Boot therefore passes the first choice and fails only at
        // output setup, which logs one error before the next location is tried.
        if (c.secondary_log_dir_blocked)
            write_file(log_dir(LOC_SECONDARY), "not a directory");
        close_working_set();
        config.use_secondary = c.preferred == LOC_SECONDARY;

        testing::internal::CaptureStderr();
        EXPECT_EQ(morvex_io_boot_finish(), 0) << c.what;
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(current_location, c.expected) << c.what;
        EXPECT_TRUE(open_in(c.expected)) << c.what;
        EXPECT_EQ(morvex_logfile_max(), size_limit_for(c.expected)) << c.what;
        // The position of the first error is kept so that a second search from at + 1 can prove
        // there is no other. It is npos when nothing was logged, and then the second search is not
        // made.
        size_t at = log.find("E/morvex");
        EXPECT_EQ(at != std::string::npos, c.boot_message) << c.what << ": " << log;
        if (c.boot_message) {
            EXPECT_NE(log.find("Output setup in morvex_io_boot_finish failed."), std::string::npos) << log;
            EXPECT_EQ(log.find("E/morvex", at + 1), std::string::npos) << "logged more than once: " << log;
        }
        // Closes the descriptors while the round's directory still exists, as dir goes out of
        // scope right after.
        close_working_set();
    }
}

TEST_F(LocationTest, BootArchivesTheExternalCardBeforeUsingIt)
{
    drop_location(LOC_SECONDARY);
    fill_working_files(LOC_EXTERNAL, "earlier ");
    config.use_secondary = 1;
    EXPECT_EQ(morvex_io_boot_finish(), 0);
    EXPECT_EQ(current_location, LOC_EXTERNAL);
    // In the mask, 1 stands for the secondary card and 2 for the external one. Here only the
    // external card was used, so only its bit is set.
    EXPECT_EQ(archive_record.archived_mask, 2u);
    // The text that fill_working_files put here has gone to the archive, and boot has opened a
    // new, empty working file.
    EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, CH_MAIN)), "");
}

TEST_F(LocationTest, BootFailsWhenInternalStorageFails)
{
    drop_location(LOC_SECONDARY);
    drop_location(LOC_EXTERNAL);
    write_file(log_dir(LOC_INTERNAL), "not a directory");
    config.use_secondary = 0;
    // Internal storage is the end of the fall-back order, so boot has nothing left to try. It
    // reports -1, names internal as the current location and leaves no output descriptor open.
    EXPECT_EQ(morvex_io_boot_finish(), -1);
    EXPECT_EQ(current_location, LOC_INTERNAL);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(channels[i].out_fd, -1);
}

// ---- which messages concern a location -------------------------------------

TEST_F(LocationTest, MountPointMustBeFollowedBySpace)
{
    // Only the first place where the root's text occurs counts: in "first /storage/sdcard1x then
    // /storage/sdcard1 state" an x follows it there, and the proper root later on does not rescue
    // the match. The end of the text, a slash or a tab do not replace the space, and a root that
    // itself contains a space gives 0.
    struct Case {
        const char *external_root;    // null: not set
        const char *secondary_root;
        const char *text;
        // Nested roots must not answer for each other: in a message about /mnt/sdcard/external_sd
        // a slash follows /mnt/sdcard, so only the secondary card matches.
        int external;
        int secondary;
    } cases[] = {
        {nullptr, "/storage/sdcard1", "605 Volume sdcard /storage/sdcard1 state changed", 0, 1},
        {nullptr, "/storage/sdcard1", "605 Volume sdcard /storage/sdcard10 state changed", 0, 0},
        {nullptr, "/storage/sdcard1", "605 Volume sdcard /storage/sdcard1", 0, 0},
        {nullptr, "/storage/sdcard1", "605 Volume sdcard /storage/sdcard1/ state", 0, 0},
        {nullptr, "/storage/sdcard1", "605 Volume sdcard /storage/sdcard1\tstate", 0, 0},
        {nullptr, "/storage/sdcard1", "/storage/sdcard1 at the start", 0, 1},
        {nullptr, "/storage/sdcard1", "first /storage/sdcard1x then /storage/sdcard1 state", 0, 0},
        {"/mnt/sdcard", "/mnt/sdcard/external_sd", "605 Volume sdcard /mnt/sdcard/external_sd state", 0, 1},
        {"/mnt/sdcard", "/mnt/sdcard/external_sd", "605 Volume sdcard /mnt/sdcard state", 1, 0},
        {"/mnt/my card", nullptr, "605 Volume sdcard /mnt/my card state", 0, 0},
        {"/mnt/sdcard", nullptr, "", 0, 0},
        {"/mnt/sdcard", nullptr, "no root here at all", 0, 0},
    };
    for (const Case &c : cases) {
        // Both locations are dropped first, so a null in the table really means that the root is
        // not set, whatever the previous round used.
        drop_location(LOC_EXTERNAL);
        drop_location(LOC_SECONDARY);
        if (c.external_root)
            set_root(LOC_EXTERNAL, c.external_root);
        if (c.secondary_root)
            set_root(LOC_SECONDARY, c.secondary_root);
        EXPECT_EQ(mount_point_matches(LOC_EXTERNAL, c.text), c.external) << c.text;
        EXPECT_EQ(mount_point_matches(LOC_SECONDARY, c.text), c.secondary) << c.text;
    }
    EXPECT_EQ(mount_point_matches(static_cast<StorageLocation>(5), "x"), 0);
    EXPECT_EQ(mount_point_matches(LOC_SECONDARY, nullptr), 0);
}

TEST_F(LocationTest, EventTextsAnywhereInTheMessage)
{
    // A fixed path does for this test, as the predicates judge the text and nothing has to exist
    // under the root.
    set_root(LOC_SECONDARY, "/storage/sdcard1");
    struct Case {
        const char *text;
        // Each predicate needs both the root and its own event text, in either order: "bad
        // removal" counts even where it stands before the root. With /storage/sdcard10 the event
        // fits but the root does not, so the three results are 0.
        int mounted, unmounting, removal;
    } cases[] = {
        {"605 Volume sdcard /storage/sdcard1 state changed from 3 (Checking) to 4 (Mounted)", 1, 0, 0},
        {"605 Volume sdcard /storage/sdcard1 state changed from 4 (Mounted) to 5 (Unmounting)", 0, 1, 0},
        {"632 Volume sdcard /storage/sdcard1 bad removal (179:1)", 0, 0, 1},
        {"bad removal before /storage/sdcard1 root", 0, 0, 1},
        {"605 Volume sdcard /storage/sdcard1 state changed from 1 (Idle-Unmounted) to 3 (Checking)", 0, 0, 0},
        {"630 Volume sdcard /storage/sdcard1 disk inserted (179:0)", 0, 0, 0},
        {"605 Volume sdcard /storage/sdcard10 state changed from 3 (Checking) to 4 (Mounted)", 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(volume_mounted(LOC_SECONDARY, c.text), c.mounted) << c.text;
        EXPECT_EQ(volume_unmounting(LOC_SECONDARY, c.text), c.unmounting) << c.text;
        EXPECT_EQ(volume_bad_removal(LOC_SECONDARY, c.text), c.removal) << c.text;
    }
}

// ---- reactions to the messages ---------------------------------------------

enum MessageKind {
    // The parameter table is built before a fixture exists, when the temporary roots are not yet
    // known. A case therefore names a kind of message, and text_of turns it into text once the
    // test runs.
    SEC_MOUNTED,
    SEC_UNMOUNTING,
    SEC_BAD_REMOVAL,
    SEC_CHECKING,
    SEC10_MOUNTED,   // a root that only begins with the secondary root
    EXT_MOUNTED,
    EXT_UNMOUNTING,
    EXT_BAD_REMOVAL,
};

struct ReactionCase {
    const char *what;
    MessageKind kind;
    int use_secondary;
    // Whether the working files are carried along when a mounted card takes over. With 0 logging
    // still moves, but the old files stay at the start location.
    int sequential_move;
    StorageLocation start;
    // When false, the external card is taken away after logging has begun, which leaves internal
    // storage as the only fall-back.
    bool has_external;
    // Bits as in archive_record: 1 for the secondary card, 2 for the external one. A bit already
    // set means that the card is not archived again.
    uint32_t archived_before;
    StorageLocation expected;
    uint32_t archived_after;
    bool copied;   // the start location's working files moved onto the new location
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReactionCase. Without it a failing case would be printed as raw bytes instead of its label.
void PrintTo(const ReactionCase &c, std::ostream *os)
{
    *os << c.what;
}

// LocationTest already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class VolumeReactionTest : public LocationTest, public ::testing::WithParamInterface<ReactionCase> {
protected:
    std::string text_of(MessageKind kind) const
    {
        switch (kind) {
        case SEC_MOUNTED: return message(LOC_SECONDARY, MOUNTED);
        case SEC_UNMOUNTING: return message(LOC_SECONDARY, UNMOUNTING);
        case SEC_BAD_REMOVAL: return bad_removal(LOC_SECONDARY);
        case SEC_CHECKING: return message(LOC_SECONDARY, CHECKING);
        // Appends a 0 to the secondary root, so a root ending in /sec becomes /sec0 followed by a
        // space. The whole secondary root is in the text, yet the message is about another volume.
        case SEC10_MOUNTED: return "605 Volume sdcard " + root(LOC_SECONDARY) + "0 " + MOUNTED;
        case EXT_MOUNTED: return message(LOC_EXTERNAL, MOUNTED);
        case EXT_UNMOUNTING: return message(LOC_EXTERNAL, UNMOUNTING);
        case EXT_BAD_REMOVAL: return bad_removal(LOC_EXTERNAL);
        }
        return "";
    }
};

TEST_P(VolumeReactionTest, MovesTheWorkingLogSet)
{
    const ReactionCase &c = GetParam();
    config.use_secondary = c.use_secondary;
    config.sequential_move = c.sequential_move;
    archive_record.archived_mask = c.archived_before;
    // Built while both cards still have their roots, as the external one may be dropped further
    // down.
    std::string text = text_of(c.kind);
    // Each card holds what an earlier run wrote there.
    for (StorageLocation card : {LOC_EXTERNAL, LOC_SECONDARY}) {
        // The start card is left out because its files must hold exactly the one line from
        // logging_on for the comparisons at the end.
        if (card != c.start)
            fill_working_files(card, "earlier ");
    }
    logging_on(c.start);
    if (!c.has_external) {
        std::filesystem::remove_all(log_dir(LOC_EXTERNAL));
        drop_location(LOC_EXTERNAL);
    }

    react_capturing(text);

    EXPECT_EQ(current_location, c.expected);
    EXPECT_TRUE(open_in(c.expected));
    EXPECT_EQ(morvex_logfile_max(), size_limit_for(c.expected));
    EXPECT_EQ(archive_record.archived_mask, c.archived_after);
    for (StorageLocation card : {LOC_EXTERNAL, LOC_SECONDARY}) {
        // Bits that are new are those in the mask after but not before. With 1 before and 3 after,
        // 3 & ~1 is 2, so only the external card was archived during this reaction.
        bool newly_archived = (c.archived_after & ~c.archived_before) & (card == LOC_SECONDARY ? 1u : 2u);
        // The start card never got the "earlier" text, and a card without a log directory has no
        // file to look at.
        if (card == c.start || log_dirs[card] == nullptr)
            continue;
        // Archiving clears the old text out of the working file, so it must still be there exactly
        // when the card was not newly archived.
        bool earlier_files_left = read_file(log_file(card, CH_MAIN)).find("earlier") != std::string::npos;
        EXPECT_EQ(earlier_files_left, !newly_archived) << "card " << card;
    }
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (c.copied) {
            EXPECT_FALSE(exists(log_file(c.start, i))) << i;
            // Equality with the single line also proves the order of steps: had the files been
            // copied before the card was archived, they would have gone away with the archive or
            // followed the old text.
            EXPECT_EQ(read_file(log_file(c.expected, i)), line_of(i)) << i;
        } else {
            // Without a copy the start location keeps its files untouched, even if logging has
            // moved elsewhere.
            EXPECT_EQ(read_file(log_file(c.start, i)), line_of(i)) << i;
        }
    }
}

// A mount archives a card whose bit is not yet set, even if logging stays where it is: with
// secondary in use, an external mount takes the mask from 1 to 3. Logging moves on a mount only
// towards a higher ranked card, and only if use_secondary is set. Losing the card in use falls
// back down the order without copying files or archiving the card it lands on; losing another card
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Messages, VolumeReactionTest,
    ::testing::Values(
        ReactionCase{"secondary mounted, from internal", SEC_MOUNTED, 1, 1, LOC_INTERNAL, true, 0, LOC_SECONDARY, 1, true},
        ReactionCase{"secondary mounted, no copy", SEC_MOUNTED, 1, 0, LOC_INTERNAL, true, 0, LOC_SECONDARY, 1, false},
        ReactionCase{"secondary mounted, from external", SEC_MOUNTED, 1, 1, LOC_EXTERNAL, true, 0, LOC_SECONDARY, 1, true},
        ReactionCase{"secondary mounted, internal preferred", SEC_MOUNTED, 0, 1, LOC_INTERNAL, true, 0, LOC_INTERNAL, 1, false},
        ReactionCase{"secondary mounted while on it", SEC_MOUNTED, 1, 1, LOC_SECONDARY, true, 1, LOC_SECONDARY, 1, false},
        ReactionCase{"secondary unmounting", SEC_UNMOUNTING, 1, 1, LOC_SECONDARY, true, 1, LOC_EXTERNAL, 1, false},
        ReactionCase{"secondary removed, no external", SEC_BAD_REMOVAL, 1, 1, LOC_SECONDARY, false, 1, LOC_INTERNAL, 1, false},
        ReactionCase{"secondary unmounting while on external", SEC_UNMOUNTING, 1, 1, LOC_EXTERNAL, true, 0, LOC_EXTERNAL, 0, false},
        ReactionCase{"secondary checking", SEC_CHECKING, 1, 1, LOC_INTERNAL, true, 0, LOC_INTERNAL, 0, false},
        ReactionCase{"longer root mounted", SEC10_MOUNTED, 1, 1, LOC_INTERNAL, true, 0, LOC_INTERNAL, 0, false},
        ReactionCase{"external mounted, from internal", EXT_MOUNTED, 1, 1, LOC_INTERNAL, true, 0, LOC_EXTERNAL, 2, true},
        ReactionCase{"external mounted, no copy", EXT_MOUNTED, 1, 0, LOC_INTERNAL, true, 0, LOC_EXTERNAL, 2, false},
        ReactionCase{"external mounted while on secondary", EXT_MOUNTED, 1, 1, LOC_SECONDARY, true, 1, LOC_SECONDARY, 3, false},
        ReactionCase{"external mounted, internal preferred", EXT_MOUNTED, 0, 1, LOC_INTERNAL, true, 0, LOC_INTERNAL, 2, false},
        ReactionCase{"external unmounting", EXT_UNMOUNTING, 1, 1, LOC_EXTERNAL, true, 2, LOC_INTERNAL, 2, false},
        ReactionCase{"external removed", EXT_BAD_REMOVAL, 1, 1, LOC_EXTERNAL, true, 2, LOC_INTERNAL, 2, false},
        ReactionCase{"external removed while on internal", EXT_BAD_REMOVAL, 1, 1, LOC_INTERNAL, true, 0, LOC_INTERNAL, 0, false}),
    [](const ::testing::TestParamInfo<ReactionCase> &info) {
        // Test names may hold only letters, digits and underscores, so "external mounted, no copy"
        // becomes external_mounted__no_copy. Names must also be unique, so two labels may not
        // differ in punctuation alone. The cast is needed because isalnum is undefined for
        // negative char values.
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(LocationTest, SecondaryMountedWhileOnItReopensWithoutArchiving)
{
    logging_on(LOC_SECONDARY);
    archive_record.archived_mask = 1;
    react_to_volume_message(message(LOC_SECONDARY, MOUNTED).c_str());
    EXPECT_EQ(current_location, LOC_SECONDARY);
    EXPECT_TRUE(open_in(LOC_SECONDARY));
    // An archive or a copy would leave an extra entry in the directory, so the count must be
    // exactly one per channel.
    EXPECT_EQ(entries(log_dir(LOC_SECONDARY)).size(), size_t(LOG_CHANNEL_COUNT)) << "archived or copied";
    // The line written before the message is still there, so reopening adds to the file and does
    // not truncate it.
    EXPECT_EQ(read_file(log_file(LOC_SECONDARY, CH_MAIN)), line_of(CH_MAIN));
}

TEST_F(LocationTest, SecondaryGoneWithoutExternalLogsTheFailedSwitch)
{
    logging_on(LOC_SECONDARY);
    drop_location(LOC_EXTERNAL);
    std::string log = react_capturing(bad_removal(LOC_SECONDARY));
    // The external card comes next in the order but has no log directory, so the message shows a
    // placeholder where the path would be. Logging then goes one step further down, to internal
    // storage.
    EXPECT_NE(log.find("morvex_output_setup in (no log directory) failed."), std::string::npos) << log;
    EXPECT_EQ(current_location, LOC_INTERNAL);
    EXPECT_TRUE(open_in(LOC_INTERNAL));
    EXPECT_EQ(morvex_logfile_max(), INTERNAL_SIZE_LIMIT);
}

TEST_F(LocationTest, EmptyMessageCausesNoReaction)
{
    logging_on(LOC_INTERNAL);
    react_to_volume_message("");
    react_to_volume_message(nullptr);
    EXPECT_EQ(current_location, LOC_INTERNAL);
    EXPECT_TRUE(open_in(LOC_INTERNAL));
}

// ---- reading the messages --------------------------------------------------

class VolumeReadTest : public LocationTest {
public:
    // The daemon's end of the connection, or -1 when closed. It is public, like the helpers below,
    // because the lambdas in the end-of-stream test reach it through a VolumeReadTest reference,
    // which protected access would not allow from the derived test class.
    int peer = -1;

    void SetUp() override
    {
        LocationTest::SetUp();
        reconnect();
    }
    void TearDown() override
    {
        disconnect();
        LocationTest::TearDown();
    }
    // Can be called repeatedly, as a closed end is marked by -1. A test that closes either
    // descriptor itself must store -1 too, or the number would be closed a second time here, when
    // it may belong to something else.
    void disconnect()
    {
        if (peer >= 0)
            close(peer);
        peer = -1;
        if (sources[CH_VOLD].in_fd >= 0)
            close(sources[CH_VOLD].in_fd);
        sources[CH_VOLD].in_fd = -1;
    }
    // A fresh connection to a volume daemon whose end is `peer`.
    void reconnect()
    {
        disconnect();
        int fds[2];
        // A stream socket keeps no message boundaries, so the NUL bytes alone separate the
        // broadcasts and one write may arrive in several reads.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sources[CH_VOLD].in_fd = fds[0];
        peer = fds[1];
    }
    void send_bytes(const std::string &bytes)
    {
        // Nobody reads while this blocking write runs, so the bytes must fit into the socket
        // buffer or the test would hang.
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The length of 1 is given because appending the literal "\0" would add nothing: it is read as
    // an empty C string.
    static std::string nul_terminated(const std::string &text) { return text + std::string(1, '\0'); }
};

TEST_F(VolumeReadTest, EveryMessageOfOneReadIsHandled)
{
    struct Case {
        const char *what;
        std::vector<std::string> parts;   // joined with NULs; "" stands for an empty message
        bool trailing_nul;
        StorageLocation expected;
    };
    std::string checking = message(LOC_SECONDARY, CHECKING);
    std::string mounted = message(LOC_SECONDARY, MOUNTED);
    std::string unmounting = message(LOC_SECONDARY, UNMOUNTING);
    std::string inserted = "630 Volume sdcard " + root(LOC_SECONDARY) + " disk inserted (179:0)";
    // The mount followed by the unmount shows that order matters. Handled in turn, logging goes
    // from internal to secondary and then falls back to external; in reverse the unmount would do
    // nothing and logging would end on secondary.
    Case cases[] = {
        {"checking then mounted", {checking, mounted}, true, LOC_SECONDARY},
        // The rest of it, with its NUL, comes with a later read.
        {"text after the last NUL waits", {inserted, mounted}, false, LOC_INTERNAL},
        {"empty messages between", {"", "", mounted, ""}, true, LOC_SECONDARY},
        {"mounted then unmounting, in order", {mounted, unmounting}, true, LOC_EXTERNAL},
        {"only empty messages", {"", ""}, true, LOC_INTERNAL},
        {"nothing concerns a location", {checking, inserted}, false, LOC_INTERNAL},
    };
    for (const Case &c : cases) {
        close_working_set();
        archive_record = {};
        // Needed between rounds: the second case leaves a whole mount text waiting for its NUL,
        // and the next case begins with one, which would complete it.
        reset_volume_messages();
        logging_on(LOC_INTERNAL);
        std::string bytes;
        for (size_t i = 0; i < c.parts.size(); i++) {
            bytes += c.parts[i];
            // A NUL always stands between two parts, but after the last one only if the case asks
            // for it. The parts "", "", mounted, "" thus become two NULs, the mount text and two
            // more NULs.
            if (i + 1 < c.parts.size() || c.trailing_nul)
                bytes += '\0';
        }
        send_bytes(bytes);
        // A single call has to deal with each complete broadcast it has read, not just the first.
        handle_volume_message();
        EXPECT_EQ(current_location, c.expected) << c.what;
        EXPECT_TRUE(open_in(c.expected)) << c.what;
    }
}

// A broadcast ends at its NUL, whichever read brings it: pieces are joined,
// and one longer than the bound is dropped whole, also a part of it that
// reads like a broadcast of its own.
TEST_F(VolumeReadTest, BroadcastsAreJoinedAcrossReadsUpToTheBound)
{
    struct Case {
        const char *what;
        std::vector<std::string> writes;   // each sent and read before the next
        StorageLocation expected;
    };
    const std::string mounted = message(LOC_SECONDARY, MOUNTED);
    const std::string nul(1, '\0');
    // Complete unrelated broadcasts that end just before `at`.
    auto filler_to = [&](size_t at) {
        // The result is exactly `at` bytes long, NUL included. If `at` is 100 and one broadcast
        // takes 60 bytes, one fits, then 39 letters and a NUL fill up the rest. The limit of at -
        // 2 in the loop keeps at least two letters for that last broadcast, so it is never empty.
        std::string other = "630 Volume sdcard " + tmp.path() + "/other disk inserted (179:0)" + nul;
        std::string bytes;
        while (bytes.size() + other.size() < at - 2)
            bytes += other;
        return bytes + std::string(at - bytes.size() - 1, 'f') + nul;
    };
    // One broadcast of exactly `length` bytes, the mount at its end.
    auto mounted_of_length = [&](size_t length) { return std::string(length - mounted.size() - 1, 'p') + " " + mounted; };
    // In the first case 45 bytes of the mount text lie before VOLD_READ_SIZE and the rest after
    // it. In the last one the first NUL only ends the over-long broadcast; the mount behind it is
    // a broadcast of its own and is acted on, hence LOC_SECONDARY.
    const Case cases[] = {
        {"across the read boundary", {filler_to(VOLD_READ_SIZE - 45) + mounted + nul}, LOC_SECONDARY},
        {"in two writes", {mounted.substr(0, 30), mounted.substr(30) + nul}, LOC_SECONDARY},
        {"its NUL alone in the second write", {mounted, nul}, LOC_SECONDARY},
        {"in many small writes", {mounted.substr(0, 1), mounted.substr(1, 1), mounted.substr(2, 50), mounted.substr(52),
                                  nul},
         LOC_SECONDARY},
        {"no NUL yet", {mounted}, LOC_INTERNAL},
        {"as long as the bound", {mounted_of_length(VOLD_MESSAGE_MAX) + nul}, LOC_SECONDARY},
        {"one byte over the bound", {mounted_of_length(VOLD_MESSAGE_MAX + 1) + nul}, LOC_INTERNAL},
        {"a read of text without a NUL, then a mount in the same broadcast",
         {std::string(VOLD_READ_SIZE, 'x'), mounted + nul}, LOC_INTERNAL},
        {"an over-long broadcast harms the next", {std::string(3 * VOLD_READ_SIZE, 'x'), nul + mounted + nul},
         LOC_SECONDARY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        close_working_set();
        archive_record = {};
        reset_volume_messages();
        logging_on(LOC_INTERNAL);
        for (const std::string &w : c.writes) {
            send_bytes(w);
            int queued = 0;
            // One call may take only part of what was sent, so it is repeated until the socket is
            // empty. Asking for the queued bytes first avoids a call on an empty blocking socket,
            // which would wait forever.
            while (ioctl(sources[CH_VOLD].in_fd, FIONREAD, &queued) == 0 && queued > 0)
                handle_volume_message();
        }
        EXPECT_EQ(current_location, c.expected);
        EXPECT_TRUE(open_in(c.expected));
    }
}

// A new connection starts afresh: what an earlier one left unfinished is
// not joined with what the new one brings.
TEST_F(VolumeReadTest, ResetForgetsABroadcastBegunEarlier)
{
    logging_on(LOC_INTERNAL);
    std::string mounted = message(LOC_SECONDARY, MOUNTED);
    // The root begins at byte 18 of the message, so a cut at byte 40 leaves the second part
    // without the complete root. Only joined with the first part could it be taken for a mount.
    send_bytes(mounted.substr(0, 40));
    handle_volume_message();
    reset_volume_messages();
    send_bytes(mounted.substr(40) + std::string(1, '\0'));
    handle_volume_message();
    EXPECT_EQ(current_location, LOC_INTERNAL);
    // The same message in one piece is acted on, so the reset has dropped only the old beginning
    // and reading goes on as usual.
    send_bytes(nul_terminated(mounted));
    handle_volume_message();
    EXPECT_EQ(current_location, LOC_SECONDARY);
}

// The connection has ended when its stream has (the peer closed it, or
// only its own side of it), or when a read fails other than for now; none
// of that is acted on as a broadcast. A read that finds nothing yet, or a
// channel already closed, is no end.
TEST_F(VolumeReadTest, TheEndOfTheStreamOrAFailedReadEndsTheConnection)
{
    struct Case {
        const char *what;
        // A plain function pointer takes only lambdas without captures, so the fixture is handed
        // in as an argument.
        void (*prepare)(VolumeReadTest &t);
        // 0 means that the connection goes on, -1 that it has ended.
        int expected;
    };
    // "Nothing yet" makes the socket non-blocking, as a read would otherwise wait for data that
    // never comes.
    const Case cases[] = {
        {"a broadcast", [](VolumeReadTest &t) { t.send_bytes(nul_terminated("630 Volume sdcard /x disk inserted")); },
         0},
        {"nothing yet", [](VolumeReadTest &) { fcntl(sources[CH_VOLD].in_fd, F_SETFL, O_NONBLOCK); }, 0},
        {"the peer half-closed", [](VolumeReadTest &t) { shutdown(t.peer, SHUT_WR); }, -1},
        {"the peer closed", [](VolumeReadTest &t) { close(t.peer); t.peer = -1; }, -1},
        {"the rest of a broadcast, then the end",
         [](VolumeReadTest &t) {
             t.send_bytes("630 Volume");
             // This call takes in the unfinished text and still counts as a live connection. Only
             // the next one meets the end of the stream, and the leftover must not be handled as a
             // broadcast then.
             EXPECT_EQ(handle_volume_message(), 0);
             shutdown(t.peer, SHUT_WR);
         },
         -1},
        {"a read that fails",
         [](VolumeReadTest &) {
             close(sources[CH_VOLD].in_fd);
             // A directory can be opened for reading, but read() on it fails. The descriptor is
             // kept in in_fd, so disconnect closes it later.
             sources[CH_VOLD].in_fd = open("/", O_RDONLY | O_DIRECTORY);   // EISDIR
         },
         -1},
        {"the channel closed",
         [](VolumeReadTest &) {
             close(sources[CH_VOLD].in_fd);
             sources[CH_VOLD].in_fd = -1;
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rounds close or half-close their connection, so each one needs a new pair. The
        // reset below also drops text they left without a NUL.
        reconnect();
        logging_on(LOC_INTERNAL);
        reset_volume_messages();
        c.prepare(*this);
        EXPECT_EQ(handle_volume_message(), c.expected);
        EXPECT_EQ(current_location, LOC_INTERNAL);
        EXPECT_TRUE(open_in(LOC_INTERNAL));
        EXPECT_EQ(archive_record.archived_mask, 0u);
    }
}

// ---- switching ---------------------------------------------------------------

TEST_F(LocationTest, SwitchSucceeds)
{
    config.set_size_mb = 7;
    logging_on(LOC_INTERNAL);
    // The return value is the location where logging really ended up, which after a failure is the
    // old one.
    EXPECT_EQ(move_logging(LOC_EXTERNAL), LOC_EXTERNAL);
    EXPECT_EQ(current_location, LOC_EXTERNAL);
    EXPECT_TRUE(open_in(LOC_EXTERNAL));
    EXPECT_EQ(morvex_logfile_max(), 7 * 1048576);
    // Nothing is copied by the switch itself.
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), line_of(CH_MAIN));
}

TEST_F(LocationTest, SwitchFailureReopensTheOldLocation)
{
    struct Case {
        const char *what;
        bool has_target;
        const char *shown;   // what the message shows for the target; null: its log directory
    } cases[] = {
        {"target without log directory", false, "(no log directory)"},
        {"target log directory unusable", true, nullptr},
    };
    for (const Case &c : cases) {
        close_working_set();
        // The first case drops this location, so its root is set again for the next.
        set_root(LOC_EXTERNAL, tmp.path() + "/ext");
        if (!c.has_target)
            drop_location(LOC_EXTERNAL);
        else
            write_file(log_dir(LOC_EXTERNAL), "not a directory");
        logging_on(LOC_INTERNAL);
        testing::internal::CaptureStderr();
        EXPECT_EQ(move_logging(LOC_EXTERNAL), LOC_INTERNAL) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        std::string shown = c.shown ? c.shown : log_dir(LOC_EXTERNAL);
        EXPECT_NE(log.find("E/morvex"), std::string::npos) << log;
        EXPECT_NE(log.find("morvex_output_setup in " + shown + " failed."), std::string::npos) << log;
        EXPECT_TRUE(open_in(LOC_INTERNAL)) << c.what;
        EXPECT_EQ(current_location, LOC_INTERNAL) << c.what;
        // The size limit has to go back along with the location; otherwise the internal files
        // would be kept to the card's limit.
        EXPECT_EQ(morvex_logfile_max(), INTERNAL_SIZE_LIMIT) << c.what;
        // Takes away the plain file planted above, so it does not block the log directory for a
        // case added later.
        if (c.has_target)
            unlink(log_dir(LOC_EXTERNAL).c_str());
    }
}

// ---- carrying the working files along ---------------------------------------

class CopyTest : public LocationTest {};

TEST_F(CopyTest, AppendsOntoTheDestinationAndRemovesTheSource)
{
    fill_working_files(LOC_INTERNAL, "source ");
    make_log_dir(LOC_EXTERNAL);
    write_file(log_file(LOC_EXTERNAL, CH_MAIN), "destination before\n");
    copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);
    EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, CH_MAIN)), "destination before\nsource log.main.txt\n");
    EXPECT_EQ(mode_of(log_file(LOC_EXTERNAL, CH_MAIN)), 0644u);   // existing: mode unchanged
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        EXPECT_FALSE(exists(log_file(LOC_INTERNAL, i))) << i;
        if (i != CH_MAIN) {
            EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, i)), std::string("source ") + channel_file_names[i].text + "\n");
            // A file created by the copy gets mode 0755, unlike the one that already existed.
            EXPECT_EQ(mode_of(log_file(LOC_EXTERNAL, i)), 0755u);
        }
    }
}

TEST_F(CopyTest, LargeFileArrivesWhole)
{
    make_log_dir(LOC_INTERNAL);
    make_log_dir(LOC_SECONDARY);
    std::string big;
    // Numbered lines make a lost, repeated or swapped block show up in the comparison, which a
    // single repeated letter would not.
    for (int n = 0; big.size() < 300000; n++)
        big += "line " + std::to_string(n) + "\n";
    write_file(log_file(LOC_INTERNAL, CH_KERNEL), big);
    copy_current_logs(LOC_INTERNAL, LOC_SECONDARY);
    EXPECT_EQ(read_file(log_file(LOC_SECONDARY, CH_KERNEL)), big);
    EXPECT_FALSE(exists(log_file(LOC_INTERNAL, CH_KERNEL)));
}

TEST_F(CopyTest, NothingHappensForSameOrMissingLocations)
{
    fill_working_files(LOC_INTERNAL, "source ");
    // Four calls that must leave the source alone: the same location twice, a destination without
    // a root, a source without one, and a value out of range.
    copy_current_logs(LOC_INTERNAL, LOC_INTERNAL);
    drop_location(LOC_EXTERNAL);
    copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);
    copy_current_logs(LOC_EXTERNAL, LOC_INTERNAL);
    copy_current_logs(LOC_INTERNAL, static_cast<StorageLocation>(4));
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(read_file(log_file(LOC_INTERNAL, i)), std::string("source ") + channel_file_names[i].text + "\n");
}

// Two variables naming the same card: appending a file onto itself would
// never reach its end.
TEST_F(CopyTest, LocationsSharingOneDirectory)
{
    // The two location values differ although their paths are equal, so comparing the values alone
    // would not catch this case.
    set_root(LOC_SECONDARY, root(LOC_EXTERNAL));
    fill_working_files(LOC_EXTERNAL, "shared ");
    copy_current_logs(LOC_EXTERNAL, LOC_SECONDARY);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, i)), std::string("shared ") + channel_file_names[i].text + "\n");
}

TEST_F(CopyTest, SourceStaysWhenItDidNotArriveWhole)
{
    // Each obstacle sits on a channel of its own, and the kernel channel has none. One call then
    // shows that a failure on one channel does not keep the others from being copied.
    fill_working_files(LOC_INTERNAL, "source ");
    make_log_dir(LOC_EXTERNAL);
    // main: the destination cannot be opened.
    ASSERT_EQ(mkdir(log_file(LOC_EXTERNAL, CH_MAIN).c_str(), 0755), 0);
    // radio: every write fails.
    ASSERT_EQ(symlink("/dev/full", log_file(LOC_EXTERNAL, CH_RADIO).c_str()), 0);
    // events: the source cannot be read.
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_EVENTS).c_str()), 0);
    // A directory in place of the file can be opened read-only, but reading it fails with EISDIR.
    ASSERT_EQ(mkdir(log_file(LOC_INTERNAL, CH_EVENTS).c_str(), 0755), 0);
    // system: missing source, skipped.
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_SYSTEM).c_str()), 0);

    copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);

    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), "source log.main.txt\n");
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_RADIO)), "source log.radio.txt\n");
    EXPECT_TRUE(is_dir(log_file(LOC_INTERNAL, CH_EVENTS)));
    // A missing source must not leave an empty file at the destination.
    EXPECT_FALSE(exists(log_file(LOC_EXTERNAL, CH_SYSTEM)));
    EXPECT_FALSE(exists(log_file(LOC_INTERNAL, CH_KERNEL)));
    EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, CH_KERNEL)), "source log.kernel.txt\n");
}

// A FIFO planted as a working file, at either end, with a live peer: it is
// neither read nor written (a writer that keeps it filled would hold the
// copy for good), and the source stays.
TEST_F(CopyTest, OnlyPlainFilesAreCopied)
{
    fill_working_files(LOC_INTERNAL, "source ");
    make_log_dir(LOC_EXTERNAL);
    const std::string source_fifo = log_file(LOC_INTERNAL, CH_MAIN);
    const std::string destination_fifo = log_file(LOC_EXTERNAL, CH_RADIO);
    ASSERT_EQ(unlink(source_fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(source_fifo.c_str(), 0640), 0);
    ASSERT_EQ(mkfifo(destination_fifo.c_str(), 0640), 0);
    // Opened for both reading and writing, the FIFO needs no other process, and the planted bytes
    // stay in it as long as this descriptor is open. O_NONBLOCK keeps the later read from hanging
    // if the copy has emptied it.
    int writer = open(source_fifo.c_str(), O_RDWR | O_NONBLOCK);   // a peer that stays
    // With a reader present, even a non-blocking open for writing would succeed. Nothing arriving
    // here thus means that the FIFO was refused, not that it could not be opened.
    int reader = open(destination_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(write(writer, "planted\n", 8), 8);

    copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);

    char buf[64];
    // The same descriptor reads back its own 8 bytes; had the copy taken them, this would fail.
    EXPECT_EQ(read(writer, buf, sizeof buf), 8) << "the source FIFO was read";
    // 0 means that no writer is connected, -1 that one is but has sent nothing; either shows that
    // no data was written.
    EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the destination FIFO was written";
    EXPECT_FALSE(exists(log_file(LOC_EXTERNAL, CH_MAIN)));
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_RADIO)), "source log.radio.txt\n");
    EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, CH_SYSTEM)), "source log.system.txt\n");
    close(writer);
    close(reader);
}

// A destination that takes only part of the file (a file size limit here,
// a nearly full card on the device): the part copied is taken back, so the
// source that stays is not stored twice.
TEST_F(CopyTest, SourceStaysAfterAPartialWriteAndTheCopyIsTakenBack)
{
    make_log_dir(LOC_INTERNAL);
    make_log_dir(LOC_EXTERNAL);
    std::string text(10000, 'k');
    write_file(log_file(LOC_INTERNAL, CH_KERNEL), text);
    write_file(log_file(LOC_EXTERNAL, CH_KERNEL), std::string(100, 'd'));

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore = {}, old_action = {};
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the copy can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    // The destination already holds 100 bytes, so 5900 of the 10000 fit before writing fails. Only
    // the soft limit is lowered, since an ordinary process could not raise the hard one again.
    struct rlimit small = {6000, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);
    // Lifted before the checks because it applies to each file the process writes, and before the
    // signal action is restored, so that no write can meet the small limit while the signal is
    // deadly.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_KERNEL)), text);
    // Exactly the 100 bytes from before: the partial copy was cut off again and the earlier
    // content kept.
    EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, CH_KERNEL)), std::string(100, 'd'));
}

}  // namespace
