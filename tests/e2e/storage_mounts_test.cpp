// Storage events from the mount table, on a device whose volume daemon
// broadcasts nothing: a tmpfs mounted at the secondary card's root in the
// daemon's own mount namespace takes logging onto it, and its unmount (a
// bad removal, as there is no notice before it) takes logging back to
// internal storage.
#include "tests/e2e/run_support.h"

#include <sys/stat.h>

namespace run_e2e {
namespace {

bool mount_table_open(pid_t pid)
{
    for (const std::string &target : open_files(pid))
        if (target.size() >= 10 && target.compare(target.size() - 10, 10, "/mountinfo") == 0)
            return true;
    return false;
}

// The table writes a blank in a mount point as \040: a root with blanks
// is found all the same.
class StorageMounts : public ::testing::TestWithParam<std::string> {};

TEST_P(StorageMounts, CardMountedAndUnmountedByRealMounts)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s(sim::Platform::logd);
    s.device().remove_volume_daemon();
    // An empty mount point that the log user cannot write: only a card
    // mounted there takes the logs.
    const std::string card = s.path("storage/" + GetParam());
    ASSERT_EQ(mkdir(s.path("storage").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    set_quiet_timeout(s, 50);
    mvxtest::StartOptions own;
    own.own_mount_namespace = true;
    s.start({"-x", "-c", "m"}, {{"SECONDARY_STORAGE", card}}, own);
    ASSERT_TRUE(s.wait_reader(Stream::main)) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_until([&] { return mount_table_open(s.pid()); })) << s.stderr_text();

    Entry before{4, "Mounts", "before the card"};
    write_entry(s, Stream::main, before);
    const std::string internal = internal_file(s, "log.main.txt");
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, formatted("threadtime", before)));

    ASSERT_TRUE(s.mount_card(card));
    // The daemon's view of the card, from outside its namespace.
    const std::string on_card = "/proc/" + std::to_string(s.pid()) + "/root" + card + "/logger/log.main.txt";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(on_card); })) << s.stderr_text();
    Entry there{4, "Mounts", "on the card"};
    write_entry(s, Stream::main, there);
    ASSERT_TRUE(mvxtest::wait_file_contains(on_card, formatted("threadtime", there))) << s.stderr_text();
    EXPECT_FALSE(mvxtest::file_exists(card + "/logger")) << "the mount is the daemon's alone";

    ASSERT_TRUE(s.unmount_card(card));
    Entry after{4, "Mounts", "after the card went"};
    write_entry(s, Stream::main, after);
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, formatted("threadtime", after))) << s.stderr_text();
    ASSERT_TRUE(terminate(s));
    std::string stored = mvxtest::read_file(internal);
    EXPECT_EQ(mvxtest::count_of(stored, "on the card"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roots, StorageMounts, ::testing::Values("sdcard1", "sd card\t1"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param == "sdcard1" ? "Plain" : "WithBlanks";
                         });

}  // namespace
}  // namespace run_e2e
