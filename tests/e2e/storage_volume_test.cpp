// The volume daemon's broadcasts as a device sends them: logging follows the
// cards onto them when they are mounted and away from them when they go,
// carrying the files written so far along when -q asks for it, and every line
// lands in exactly one file.
#include "tests/e2e/storage_support.h"

#include "sim/text.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <thread>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace storage_e2e;

enum class Loc { internal = 0, external = 1, secondary = 2 };

const char *loc_name(Loc l)
{
    static const char *const names[] = {"internal", "external", "secondary"};
    return names[static_cast<int>(l)];
}

// A card is named in its variable or not, is in the device at boot or
// inserted only just before the broadcast, and holds what an earlier run left
// or is new.
struct CardPlan {
    bool configured;
    bool at_boot;
    bool fresh;
};
constexpr CardPlan kNoCard{false, false, false};
constexpr CardPlan kAtBoot{true, true, false};
constexpr CardPlan kLater{true, false, false};
constexpr CardPlan kFreshLater{true, false, true};

struct Roots {
    std::string internal, external, secondary;
    const std::string &of(Loc l) const
    {
        return l == Loc::internal ? internal : l == Loc::external ? external : secondary;
    }
};

std::string nul_joined(std::initializer_list<std::string> messages)
{
    std::string bytes;
    for (const std::string &m : messages) {
        bytes += m;
        bytes.push_back('\0');
    }
    return bytes;
}

// Broadcasts about another card, ending just before byte `at` of a write.
std::string unrelated_until(const Roots &r, size_t at)
{
    std::string other = sim::volume_disk_inserted_message(r.secondary + "-other");
    std::string bytes;
    while (bytes.size() + 2 * (other.size() + 1) < at)
        bytes += nul_joined({other});
    return bytes + nul_joined({other + std::string(at - bytes.size() - other.size() - 1, ' ')});
}

struct VolumeCase {
    const char *name;
    bool prefer_cards;   // -x
    CardPlan secondary;
    CardPlan external;
    Loc from;
    std::string (*write)(const Roots &r);   // the bytes of one write to the connection
    Loc to;
    bool carries;   // with -q the working files go along
    bool secondary_archived;   // by the end of the run
    bool external_archived;
    const char *error;   // a message expected on standard error, or null
};

void PrintTo(const VolumeCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string old_text(const std::string &root)
{
    return "old line of an earlier run on " + root.substr(root.rfind('/') + 1) + "\n";
}

void insert_card(DaemonSession &s, const std::string &root, const CardPlan &plan)
{
    s.make_card(root.substr(root.rfind('/') + 1));
    if (plan.fresh)
        return;
    plant_dir(logger_of(root));
    plant_file(main_file(logger_of(root)), old_text(root));
}

// A card that logging has left keeps no compression going: its archived
// run may still be plain there, as its next mount finds it.
void expect_card(const std::string &root, const CardPlan &plan, bool archived, bool left)
{
    std::string log_dir = logger_of(root);
    std::string working = mvxtest::read_file(main_file(log_dir));
    std::vector<std::string> sets = numbered_sets(log_dir);
    if (plan.fresh) {
        EXPECT_TRUE(sets.empty()) << mvxtest::tree_text(log_dir);
    } else if (archived && left) {
        ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
        const std::string set_main = log_dir + "/" + sets[0] + "/log.main.txt";
        EXPECT_EQ(mvxtest::file_exists(set_main) ? mvxtest::read_file(set_main) : mvxtest::read_gzip(set_main + ".gz"),
                  old_text(root));
        EXPECT_EQ(working.find(old_text(root)), std::string::npos) << working;
    } else if (archived) {
        ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
        ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
        EXPECT_EQ(mvxtest::read_gzip(log_dir + "/" + sets[0] + "/log.main.txt.gz"), old_text(root));
        EXPECT_EQ(working.find(old_text(root)), std::string::npos) << working;
    } else {
        EXPECT_TRUE(sets.empty()) << mvxtest::tree_text(log_dir);
        EXPECT_EQ(working.rfind(old_text(root), 0), 0u) << "the earlier run's file was not continued:\n" << working;
    }
}

// Offsets of `lines` in `text`, npos for those missing.
std::vector<size_t> offsets(const std::string &text, const std::vector<std::string> &lines)
{
    std::vector<size_t> at;
    for (const std::string &l : lines)
        at.push_back(text.find(l));
    return at;
}

bool in_order(const std::vector<size_t> &at)
{
    for (size_t i = 0; i < at.size(); i++)
        if (at[i] == std::string::npos || (i > 0 && at[i] <= at[i - 1]))
            return false;
    return true;
}

class StorageVolume : public ::testing::TestWithParam<std::tuple<VolumeCase, bool>> {};

// Lines sent before the broadcast are in the files of the boot location when
// it arrives; those sent after it go where it left logging. With -q the
// earlier files go along on a move onto a card, else they stay behind.
TEST_P(StorageVolume, LinesLandWhereTheBroadcastLeftLogging)
{
    const VolumeCase &c = std::get<0>(GetParam());
    const bool seq = std::get<1>(GetParam());
    DaemonSession s;
    quick_flush(s);
    Roots r{s.path("data"), s.sysroot() + "/storage/sdcard0", s.sysroot() + "/storage/sdcard1"};
    std::vector<std::string> args = {"-c", "m"};
    if (c.prefer_cards)
        args.push_back("-x");
    if (seq)
        args.push_back("-q");
    Env env;
    std::vector<std::pair<std::string, CardPlan>> later;
    for (auto [plan, root, variable] : {std::tuple{c.secondary, r.secondary, "SECONDARY_STORAGE"},
                                        std::tuple{c.external, r.external, "EXTERNAL_STORAGE"}}) {
        if (plan.configured)
            env.push_back({variable, root});
        if (plan.at_boot)
            insert_card(s, root, plan);
        else if (plan.configured)
            later.push_back({root, plan});
    }
    std::vector<std::string> files;
    for (Loc l : {Loc::internal, Loc::external, Loc::secondary})
        files.push_back(main_file(logger_of(r.of(l))));
    const std::string &from_file = files[static_cast<int>(c.from)];
    const std::string &to_file = files[static_cast<int>(c.to)];

    ASSERT_TRUE(boot(s, args, env));
    MainLines lines(s);
    std::vector<std::string> before, after;
    for (int i = 0; i < 3; i++)
        before.push_back(lines.send("before the broadcast " + std::to_string(i)));
    std::vector<std::string> holders = wait_holders(files, before.back());
    ASSERT_EQ(holders, std::vector<std::string>{from_file}) << "expected logging on " << loc_name(c.from)
                                                            << " at boot; stderr:\n" << s.stderr_text();
    for (const auto &[root, plan] : later)
        insert_card(s, root, plan);

    s.device().send_volume_raw(c.write(r));
    ASSERT_TRUE(s.device().wait_volume_flushed(kTimeout));
    for (int i = 0; i < 3; i++)
        after.push_back(lines.send("after the broadcast " + std::to_string(i)));
    holders = wait_holders(files, after.back());
    ASSERT_EQ(holders, std::vector<std::string>{to_file}) << "expected logging on " << loc_name(c.to)
                                                          << " after the broadcast; stderr:\n" << s.stderr_text();

    std::string to_text = mvxtest::read_file(to_file);
    EXPECT_TRUE(in_order(offsets(to_text, after))) << to_text;
    std::vector<std::string> both = before;
    both.insert(both.end(), after.begin(), after.end());
    if (c.from == c.to || (seq && c.carries)) {
        EXPECT_TRUE(in_order(offsets(to_text, both))) << to_text;
        if (c.from != c.to) {
            EXPECT_FALSE(mvxtest::file_exists(from_file)) << "the carried file stayed behind";
        }
    } else {
        EXPECT_TRUE(in_order(offsets(mvxtest::read_file(from_file), before))) << "the old files must stay";
        for (size_t at : offsets(to_text, before))
            EXPECT_EQ(at, std::string::npos) << to_text;
    }

    std::string err = s.stderr_text();
    if (c.error != nullptr) {
        EXPECT_EQ(mvxtest::count_of(err, daemon_line('E', s.pid(), c.error)), 1u) << err;
    } else {
        EXPECT_EQ(err.find("E/morvex"), std::string::npos) << err;
    }
    // A card is left once a broadcast says it goes, unless a later one of
    // the same write mounts it again.
    const std::string written = std::string(1, '\0') + c.write(r) + std::string(1, '\0');
    auto left = [&](const std::string &root) {
        auto at = [&](const std::string &message) {
            size_t found = written.rfind(std::string(1, '\0') + message + std::string(1, '\0'));
            return found == std::string::npos ? -1L : static_cast<long>(found);
        };
        return std::max(at(unmounting(root)), at(bad_removal(root))) > at(mounted(root));
    };
    if (c.secondary.configured)
        expect_card(r.secondary, c.secondary, c.secondary_archived, left(r.secondary));
    if (c.external.configured)
        expect_card(r.external, c.external, c.external_archived, left(r.external));

    ASSERT_TRUE(shut_down(s));
    std::string all;
    for (const std::string &f : files)
        all += mvxtest::read_file(f);
    for (const std::string &line : lines.sent())
        EXPECT_EQ(mvxtest::count_of(all, line), 1u) << line;
}

using VolumeParam = ::testing::TestParamInfo<std::tuple<VolumeCase, bool>>;

std::string case_name(const VolumeParam &info)
{
    return std::get<0>(info.param).name;
}

std::string case_and_seq_name(const VolumeParam &info)
{
    return case_name(info) + (std::get<1>(info.param) ? "_Seq" : "_NoSeq");
}

constexpr const char *kNoExternalSwitch = "morvex_output_setup in (no log directory) failed.";

// One broadcast in each write, from each location logging can sit on.
const VolumeCase kSingleEvents[] = {
    {"SecondaryMountedOnInternal", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::secondary, true, true, false, nullptr},
    // A new card has no log directory yet; the files go along all the same.
    {"FreshSecondaryMountedOnInternal", true, kFreshLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::secondary, true, false, false, nullptr},
    {"ExternalMountedOnInternal", true, kNoCard, kLater, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.external)}); }, Loc::external, true, false, true, nullptr},
    {"SecondaryMountedInternalPreferred", false, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::internal, false, true, false, nullptr},
    {"ExternalMountedInternalPreferred", false, kNoCard, kAtBoot, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.external)}); }, Loc::internal, false, false, true, nullptr},
    {"SecondaryInsertedOnInternal", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({sim::volume_disk_inserted_message(r.secondary)}); }, Loc::internal,
     false, false, false, nullptr},
    {"SecondaryUnmountingToExternal", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({unmounting(r.secondary)}); }, Loc::external, false, true, false,
     nullptr},
    {"SecondaryRemovedToExternal", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({bad_removal(r.secondary)}); }, Loc::external, false, true, false,
     nullptr},
    {"SecondaryUnmountingNoExternal", true, kAtBoot, kNoCard, Loc::secondary,
     [](const Roots &r) { return nul_joined({unmounting(r.secondary)}); }, Loc::internal, false, true, false,
     kNoExternalSwitch},
    {"SecondaryRemovedNoExternal", true, kAtBoot, kNoCard, Loc::secondary,
     [](const Roots &r) { return nul_joined({bad_removal(r.secondary)}); }, Loc::internal, false, true, false,
     kNoExternalSwitch},
    {"SecondaryMountedOnSecondary", true, kAtBoot, kNoCard, Loc::secondary,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::secondary, false, true, false, nullptr},
    {"ExternalMountedOnSecondary", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({mounted(r.external)}); }, Loc::secondary, false, true, true, nullptr},
    {"ExternalUnmountingOnSecondary", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({unmounting(r.external)}); }, Loc::secondary, false, true, false,
     nullptr},
    {"ExternalUnmounting", true, kNoCard, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({unmounting(r.external)}); }, Loc::internal, false, false, true, nullptr},
    {"ExternalRemoved", true, kNoCard, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({bad_removal(r.external)}); }, Loc::internal, false, false, true, nullptr},
    {"SecondaryMountedOnExternal", true, kLater, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::secondary, true, true, true, nullptr},
    {"FreshSecondaryMountedOnExternal", true, kFreshLater, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({mounted(r.secondary)}); }, Loc::secondary, true, false, true, nullptr},
    {"SecondaryUnmountingOnExternal", true, kLater, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({unmounting(r.secondary)}); }, Loc::external, false, false, true,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(SingleEvents, StorageVolume,
                         ::testing::Combine(::testing::ValuesIn(kSingleEvents), ::testing::Bool()),
                         case_and_seq_name);

// Several broadcasts in one read: each is acted on, in the order sent.
const VolumeCase kSeveralInOneRead[] = {
    // A card being mounted reports Checking and Mounted together; the second
    // message is the one that counts.
    {"CheckingThenMounted", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) {
         return nul_joined({sim::volume_state_message(r.secondary, 1, 3), mounted(r.secondary)});
     },
     Loc::secondary, true, true, false, nullptr},
    // Text after the last NUL is the start of a broadcast whose rest has
    // not come yet: nothing is done with it meanwhile.
    {"UnterminatedLastMessageWaits", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({sim::volume_state_message(r.secondary, 1, 3)}) + mounted(r.secondary); },
     Loc::internal, false, false, false, nullptr},
    // One write of more than a read: the mount straddles the 4096-byte read
    // boundary, from byte 4051 on, and is joined from the two reads.
    {"MountedAcrossTheReadBoundary", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return unrelated_until(r, 4051) + nul_joined({mounted(r.secondary)}); }, Loc::secondary,
     true, true, false, nullptr},
    // A broadcast that does not end within the bound is dropped whole, also
    // the part of it that the second read brings and that looks like a mount.
    {"OverLongMessageDroppedWhole", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return std::string(4096, 'x') + nul_joined({mounted(r.secondary)}); }, Loc::internal,
     false, false, false, nullptr},
    // ...and the broadcast after it counts again.
    {"MountedAfterAnOverLongMessage", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({std::string(10000, 'x'), mounted(r.secondary)}); }, Loc::secondary,
     true, true, false, nullptr},
    {"EmptyMessagesAround", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({"", "", mounted(r.secondary), ""}); }, Loc::secondary, true, true,
     false, nullptr},
    // The external card is archived first, so the switch finds it clean.
    {"ExternalMountedThenSecondaryUnmounting", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({mounted(r.external), unmounting(r.secondary)}); }, Loc::external, false,
     true, true, nullptr},
    // Logging reaches the external card before its first mount broadcast:
    // archiving it then must not take the open working files away.
    {"SecondaryUnmountingThenExternalMounted", true, kAtBoot, kAtBoot, Loc::secondary,
     [](const Roots &r) { return nul_joined({unmounting(r.secondary), mounted(r.external)}); }, Loc::external, false,
     true, true, nullptr},
    {"ExternalRemovedThenSecondaryMounted", true, kLater, kAtBoot, Loc::external,
     [](const Roots &r) { return nul_joined({bad_removal(r.external), mounted(r.secondary)}); }, Loc::secondary,
     false, true, true, nullptr},
};

INSTANTIATE_TEST_SUITE_P(SeveralInOneRead, StorageVolume,
                         ::testing::Combine(::testing::ValuesIn(kSeveralInOneRead), ::testing::Values(true)),
                         case_name);

// Messages that name the secondary root only in passing concern no card.
const VolumeCase kNotOurRoot[] = {
    {"LongerRootWithTheSamePrefix", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.secondary + "0")}); }, Loc::internal, false, false, false,
     nullptr},
    {"RootAtTheEnd", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) {
         return nul_joined({"605 Volume sdcard state changed from 3 (Checking) to 4 (Mounted) " + r.secondary});
     },
     Loc::internal, false, false, false, nullptr},
    {"RootFollowedBySlash", true, kLater, kNoCard, Loc::internal,
     [](const Roots &r) { return nul_joined({mounted(r.secondary + "/")}); }, Loc::internal, false, false, false,
     nullptr},
    {"LongerRootUnmountingOnSecondary", true, kAtBoot, kNoCard, Loc::secondary,
     [](const Roots &r) { return nul_joined({unmounting(r.secondary + "0")}); }, Loc::secondary, false, true, false,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(NotOurRoot, StorageVolume,
                         ::testing::Combine(::testing::ValuesIn(kNotOurRoot), ::testing::Values(true)),
                         case_name);

// A card that went away badly and came back without a mount broadcast: the
// reconfiguration request moves logging back onto it, and carries nothing.
TEST(StorageVolumeReconfigure, Sigusr1MovesLoggingBackToTheSecondary)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.sysroot() + "/storage/sdcard1";
    insert_card(s, card, kAtBoot);
    std::string card_file = main_file(logger_of(card));
    std::string internal_file = main_file(s.path("data/logger"));
    std::vector<std::string> files = {internal_file, card_file};
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-q"}, {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);

    std::string on_card = lines.send("on the card");
    ASSERT_EQ(wait_holders(files, on_card), std::vector<std::string>{card_file});
    ASSERT_TRUE(broadcast(s, {bad_removal(card)}));
    std::string away = lines.send("while the card is away");
    ASSERT_EQ(wait_holders(files, away), std::vector<std::string>{internal_file}) << s.stderr_text();

    s.signal(SIGUSR1);
    ASSERT_TRUE(mvxtest::wait_until([&] { return has_open(s.pid(), card_file) && !has_open(s.pid(), internal_file); }))
        << "the working log set did not move back";
    std::string back = lines.send("back on the card");
    ASSERT_EQ(wait_holders(files, back), std::vector<std::string>{card_file}) << s.stderr_text();

    ASSERT_TRUE(shut_down(s));
    std::string card_text = mvxtest::read_file(card_file);
    EXPECT_TRUE(in_order(offsets(card_text, {on_card, back}))) << card_text;
    EXPECT_EQ(mvxtest::count_of(mvxtest::read_file(internal_file), away), 1u) << "the reconfiguration carries nothing";
    EXPECT_EQ(card_text.find(away), std::string::npos);
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), daemon_line('E', s.pid(), kNoExternalSwitch)), 1u);
}

// A card too small for what internal storage holds: the carried file that
// did not arrive whole stays where it was, every line of it, and the part
// that did arrive is taken back from the card.
TEST(StorageVolumeFullCard, CarriedFileStaysWhenTheCardCannotTakeIt)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    STORAGE_REQUIRE_PRIVATE_MOUNTS(card);
    std::string card_dir = logger_of(card);
    std::string internal_file = main_file(s.path("data/logger"));
    // A root the daemon cannot write keeps logging on internal storage at
    // boot; its log directory takes files all the same.
    RunMarks marks = marks_before_start(s);
    start_with_private_mounts(s, mount_card_command(card, 65536, "0555") + " && " + earlier_run_command(card_dir, 0),
                              {"-c", "m", "-x", "-q"}, {{"SECONDARY_STORAGE", card}});
    ASSERT_TRUE(wait_ready(s, marks));
    MainLines lines(s);
    std::string last = lines.send_batch("too much for the card", 100, 2000);
    ASSERT_TRUE(mvxtest::wait_file_contains(internal_file, last)) << s.stderr_text();

    ASSERT_TRUE(broadcast(s, {mounted(card)}));
    // The carry itself holds the card's main file open while it copies onto
    // it; logging has moved once the internal one is closed too.
    ASSERT_TRUE(mvxtest::wait_until([&] {
        return has_open(s.pid(), main_file(card_dir)) && !has_open(s.pid(), internal_file);
    })) << s.stderr_text();
    std::string seen = main_file(as_daemon_sees(s, card_dir));
    std::string internal_text = mvxtest::read_file(internal_file);
    std::string card_text = mvxtest::read_file(seen);
    EXPECT_EQ(sequence_numbers(internal_text), numbers_sent(lines.sent()));
    EXPECT_TRUE(mvxtest::file_exists(seen));
    EXPECT_EQ(card_text, "") << "no part of the file is stored twice";
    // The empty files went along.
    EXPECT_FALSE(mvxtest::file_exists(s.path("data/logger/log.radio.txt")));
    ASSERT_TRUE(shut_down(s));
}

// One directory under two names: both variables name the card (or one of
// them with a slash more), or the external one names internal storage. The
// mount broadcast of the second name must not archive the files that
// logging writes to through the first: every line stays in the working file
// that is open, and no archive set is made of them.
struct SameRootCase {
    const char *name;
    bool on_card;                 // logging on the card, else on internal storage
    const char *external_suffix;  // EXTERNAL_STORAGE is the card's root and this
};

void PrintTo(const SameRootCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageVolumeSameRoot : public ::testing::TestWithParam<SameRootCase> {};

TEST_P(StorageVolumeSameRoot, MountNeverTakesTheOpenWorkingFiles)
{
    const SameRootCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    std::string card = s.sysroot() + "/storage/sdcard1";
    std::string root = c.on_card ? card : s.path("data");
    Env env = {{"EXTERNAL_STORAGE", root + c.external_suffix}};
    std::vector<std::string> args = {"-c", "m"};
    if (c.on_card) {
        insert_card(s, card, kAtBoot);
        env.push_back({"SECONDARY_STORAGE", card});
        args.push_back("-x");
    }
    std::string log_dir = logger_of(root);
    std::string working = main_file(log_dir);
    ASSERT_TRUE(boot(s, args, env));
    std::vector<std::string> sets_at_boot = numbered_sets(log_dir);
    MainLines lines(s);
    std::string before = lines.send_batch("before the broadcast", 3);
    ASSERT_TRUE(mvxtest::wait_file_contains(working, before)) << s.stderr_text();

    for (const std::string &name : {root + c.external_suffix, root})
        ASSERT_TRUE(broadcast(s, {mounted(name)}));
    std::string after = lines.send_batch("after the broadcast", 3);
    ASSERT_TRUE(mvxtest::wait_file_contains(working, after)) << mvxtest::tree_text(log_dir);
    EXPECT_TRUE(has_open(s.pid(), working));
    EXPECT_EQ(numbered_sets(log_dir), sets_at_boot) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(sequence_numbers(mvxtest::read_file(working)), numbers_sent(lines.sent()));
}

INSTANTIATE_TEST_SUITE_P(
    Names, StorageVolumeSameRoot,
    ::testing::Values(SameRootCase{"BothVariablesNameTheCard", true, ""},
                      SameRootCase{"ExternalNamesTheCardWithASlash", true, "/"},
                      SameRootCase{"ExternalNamesInternalStorage", false, ""}),
    [](const ::testing::TestParamInfo<SameRootCase> &info) { return std::string(info.param.name); });

// A volume daemon that has stopped accepting, its backlog full: connecting
// to it must not hold the daemon, which collects and obeys SIGTERM all the
// same, and connects on a later pass once the volume daemon accepts again.
TEST(StorageVolumeStalled, CollectionGoesOnAndSigtermEndsIt)
{
    DaemonSession s;
    quick_flush(s);
    s.device().stall_volume();
    s.start({"-c", "m"});
    ASSERT_TRUE(s.wait_reader(sim::Stream::main)) << s.stderr_text();
    MainLines lines(s);
    std::string file = main_file(s.path("data/logger"));
    ASSERT_TRUE(mvxtest::wait_file_contains(file, lines.send("while the volume daemon is stuck")));
    ASSERT_TRUE(shut_down(s));
}

TEST(StorageVolumeStalled, ConnectsOnceItAcceptsAgain)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.sysroot() + "/storage/sdcard1";
    s.device().stall_volume();
    s.start({"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}});
    ASSERT_TRUE(s.wait_reader(sim::Stream::main)) << s.stderr_text();
    MainLines lines(s);
    std::string internal = main_file(s.path("data/logger"));
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send("stuck")));

    s.device().resume_volume();
    // The daemon tries again after a pause of its own; lines keep coming
    // meanwhile.
    ASSERT_TRUE(mvxtest::wait_until([&] {
        lines.send("knocking");
        return s.wait_volume_connected(Millis(200));
    })) << s.stderr_text();
    insert_card(s, card, kLater);
    ASSERT_TRUE(broadcast(s, {mounted(card)}));
    std::string on_card = lines.send("on the card");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(logger_of(card)), on_card)) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));
}

// CPU time the process has used so far, in clock ticks (/proc/PID/stat).
long long cpu_ticks(pid_t pid)
{
    std::string stat = mvxtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> fields = sim::split_words(stat.substr(close + 2));
    // After the name: state is the first field, utime the 12th, stime the 13th.
    return fields.size() < 13 ? -1 : std::stoll(fields[11]) + std::stoll(fields[12]);
}

// A volume daemon that ends its side of the connection and keeps its socket
// (a half-close) gives an end of stream and no hang-up: the daemon takes
// it as one, connects again and follows the broadcasts sent afterwards,
// and waits idle in between.
TEST(StorageVolumeHalfClosed, TheDaemonConnectsAgainAndFollowsLaterBroadcasts)
{
    DaemonSession s;
    quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(logger_of(card)), lines.send("on the card")));

    s.device().half_close_volume();
    ASSERT_TRUE(s.wait_volume_connected(kTimeout, 2)) << "the daemon never connected again";
    ASSERT_TRUE(broadcast(s, {unmounting(card)}));
    std::string internal = main_file(s.path("data/logger"));
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send("after the card went"))) << s.stderr_text();

    long long before = cpu_ticks(s.pid());
    std::this_thread::sleep_for(Millis(1000));
    long long used = cpu_ticks(s.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the daemon keeps running while nothing comes";
    EXPECT_EQ(s.device().report().volume.connections, 2u);
    ASSERT_TRUE(shut_down(s));
}

// Kernel text is read and written in chunks that need not end at a line
// end, so the kernel file may end inside a line when a card is mounted. The
// move (without -q) does not cut that line: it is written whole on the card,
// and internal storage keeps whole lines only. The line's start reached the
// file by the quiet time-out, or by the 4096th byte that flushes at once.
struct KernelMoveCase {
    const char *name;
    bool by_time_out;
};

void PrintTo(const KernelMoveCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageVolumeKernelLine : public ::testing::TestWithParam<KernelMoveCase> {};

TEST_P(StorageVolumeKernelLine, ALineWrittenInPartIsNotCutByAMove)
{
    const KernelMoveCase &c = GetParam();
    DaemonSession s;
    if (c.by_time_out)
        quick_flush(s);
    const std::string card = s.sysroot() + "/storage/sdcard1";
    ASSERT_TRUE(boot(s, {"-c", "mk", "-x"}, {{"SECONDARY_STORAGE", card}}));
    const std::string internal_kernel = s.path("data/logger/log.kernel.txt");
    const std::string card_kernel = logger_of(card) + "/log.kernel.txt";

    const std::string whole = "<6>[    1.000000] a whole line\n";
    const std::string start = "<6>[    2.000000] this line is cut";
    const std::string end = " by the move\n";
    const std::string next = "<6>[    3.000000] after the move\n";
    std::string first = whole + start;
    if (!c.by_time_out) {
        const std::string head = "<6>[    0.500000] ";
        first = head + std::string(4096 - first.size() - head.size() - 1, 'f') + "\n" + first;
        ASSERT_EQ(first.size(), 4096u);
    }
    s.device().write_kmsg(first);
    ASSERT_TRUE(mvxtest::wait_file_contains(internal_kernel, start)) << s.stderr_text();

    insert_card(s, card, kLater);
    ASSERT_TRUE(broadcast(s, {mounted(card)}));
    s.device().write_kmsg(end + next);
    ASSERT_TRUE(s.wait_kmsg_drained());
    ASSERT_TRUE(shut_down(s));

    const std::string internal = mvxtest::read_file(internal_kernel);
    EXPECT_EQ(internal, first.substr(0, first.size() - start.size())) << "internal storage keeps whole lines";
    EXPECT_EQ(mvxtest::read_file(card_kernel), start + end + next) << "the line goes on the card whole";
}

INSTANTIATE_TEST_SUITE_P(Flushes, StorageVolumeKernelLine,
                         ::testing::Values(KernelMoveCase{"ByTheQuietTimeOut", true},
                                           KernelMoveCase{"ByThe4096thByte", false}),
                         [](const ::testing::TestParamInfo<KernelMoveCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
