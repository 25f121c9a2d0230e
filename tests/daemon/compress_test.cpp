// Background compression: the names the daemon gives its files and reads
// back, the child's two jobs, what queued jobs hold, the waits of a
// rotation, the recovery of what interrupted compressions left, and
// archiving that keeps one variant of each name.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files/compress_queue.h"
#include "files/files_testing.h"
#include "tests/daemon/fs_journal.h"
#include "tests/daemon/storage_fixture.h"

using namespace morvex_test;

namespace {
// The daemon's fsync calls resolve to this (in the compression children
// too, which are forks of the test): it notes the inode of every file it
// syncs, and fails with `directory_error` on directories (once
// `directory_syncs_passed` of them have gone through) and with
// `file_error` on other files when a test sets them. (Passing through goes
// to the kernel directly, as the ARM build is linked statically.)
struct FsyncFake {
    std::vector<ino_t> synced;
    int directory_error = 0;
    int directory_syncs_passed = 0;
    int file_error = 0;
} fsync_fake;
}  // namespace

extern "C" int fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        int error = fsync_fake.file_error;
        if (S_ISDIR(st.st_mode)) {
            error = fsync_fake.directory_syncs_passed > 0 ? 0 : fsync_fake.directory_error;
            if (fsync_fake.directory_syncs_passed > 0)
                fsync_fake.directory_syncs_passed--;
        }
        if (error != 0) {
            errno = error;
            return -1;
        }
        fsync_fake.synced.push_back(st.st_ino);
        morvex_test::journal_note("fsync " + morvex_test::fd_path(fd));
    }
    return int(syscall(SYS_fsync, fd));
}

namespace {

// Text of several zlib chunks, so that a job works through more than one.
std::string long_text(const std::string &tag, size_t lines = 4000)
{
    std::string text;
    for (size_t i = 0; i < lines; i++)
        text += tag + " line " + std::to_string(i * 7919 % 100003) + " of a log that goes on for a while\n";
    return text;
}

std::string gzip_bytes(const std::string &text)
{
    z_stream zs = {};
    EXPECT_EQ(deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

class CompressJobTest : public StorageTest {
protected:
    std::string dir;

    void SetUp() override
    {
        StorageTest::SetUp();
        dir = tmp.path() + "/jobs";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        compression_finish_all();
        StorageTest::TearDown();
    }

    std::string at(const std::string &name) const { return dir + "/" + name; }
};

TEST(LogNames, TheDaemonsOwnNamesExactly)
{
    struct Case {
        const char *name;
        int plain;
        const char *temp_source;   // "" when not a temporary output of ours
        const char *counterpart;   // "" when it has none
    } cases[] = {
        {"log.main.txt", PLAIN_WORKING, "", "log.main.txt.gz"},
        {"log.kernel.txt.gz", NOT_A_LOG_NAME, "", "log.kernel.txt"},
        {"backup.0.log.radio.txt", PLAIN_BACKUP, "", "backup.0.log.radio.txt.gz"},
        {"backup.0012.log.system.txt.gz", NOT_A_LOG_NAME, "", "backup.0012.log.system.txt"},
        {"backup.12.log.events.txt.part", NOT_A_LOG_NAME, "backup.12.log.events.txt", ""},
        {"log.main.txt.part", NOT_A_LOG_NAME, "log.main.txt", ""},
        {"backup.1.log.main.txt.gz.part", NOT_A_LOG_NAME, "", ""},
        {"backup..log.main.txt", NOT_A_LOG_NAME, "", ""},
        {"backup.x.log.main.txt", NOT_A_LOG_NAME, "", ""},
        {"backup.1.log.main.txt.old", NOT_A_LOG_NAME, "", ""},
        {"backup.1.log.mains.txt", NOT_A_LOG_NAME, "", ""},
        {"backup.1log.main.txt", NOT_A_LOG_NAME, "", ""},
        {"xbackup.1.log.main.txt", NOT_A_LOG_NAME, "", ""},
        {"log.main.txt.gz.gz", NOT_A_LOG_NAME, "", ""},
        {"notes.part", NOT_A_LOG_NAME, "", ""},
        {".part", NOT_A_LOG_NAME, "", ""},
        {"a.gz", NOT_A_LOG_NAME, "", ""},
        {"last", NOT_A_LOG_NAME, "", ""},
        {"", NOT_A_LOG_NAME, "", ""},
    };
    for (const Case &c : cases) {
        char out[256] = "unchanged";
        EXPECT_EQ(plain_log_name(c.name), c.plain) << c.name;
        EXPECT_EQ(temp_source_name(c.name, out), c.temp_source[0] != '\0' ? 0 : -1) << c.name;
        if (c.temp_source[0] != '\0') {
            EXPECT_STREQ(out, c.temp_source);
        }
        EXPECT_EQ(counterpart_name(c.name, out), c.counterpart[0] != '\0' ? 0 : -1) << c.name;
        if (c.counterpart[0] != '\0') {
            EXPECT_STREQ(out, c.counterpart);
        }
    }
    EXPECT_EQ(plain_log_name(nullptr), NOT_A_LOG_NAME);
    EXPECT_EQ(plain_log_name(std::string(300, 'b').c_str()), NOT_A_LOG_NAME);

    EXPECT_TRUE(is_backup_of("backup.3.log.radio.txt", "log.radio.txt"));
    EXPECT_FALSE(is_backup_of("backup.3.log.radio.txt", "log.main.txt"));
    EXPECT_FALSE(is_backup_of("backup.3.log.radio.txt.gz", "log.radio.txt"));
    EXPECT_FALSE(is_backup_of("log.radio.txt", "log.radio.txt"));
}

TEST_F(CompressJobTest, CompressionReplacesTheFileByAWholeGzip)
{
    for (const std::string &text : {long_text("many chunks"), std::string()}) {
        std::string path = at("backup.0.log.main.txt");
        write_file(path, text);
        EXPECT_EQ(compress_plain_file(path.c_str(), 0), 0);
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(exists(path + ".part"));
        EXPECT_EQ(gunzip(path + ".gz"), text);
        EXPECT_EQ(mode_of(path + ".gz"), 0640u);
        unlink((path + ".gz").c_str());
    }
}

// The gzip members of a file as zlib reads them one after the other: the
// text of each, and its header's mtime and system bytes. Empty when the file
// does not decompress to its end.
struct Member {
    std::string text;
    uint32_t mtime;
    int os;
};
std::vector<Member> gzip_members(const std::string &data)
{
    std::vector<Member> members;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 10)
            return {};
        Member m;
        m.mtime = uint32_t(uint8_t(data[at + 4])) | uint32_t(uint8_t(data[at + 5])) << 8 |
                  uint32_t(uint8_t(data[at + 6])) << 16 | uint32_t(uint8_t(data[at + 7])) << 24;
        m.os = uint8_t(data[at + 9]);
        z_stream zs = {};
        EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        zs.avail_in = uInt(data.size() - at);
        int result;
        do {
            char out[65536];
            zs.next_out = reinterpret_cast<Bytef *>(out);
            zs.avail_out = sizeof out;
            result = inflate(&zs, Z_NO_FLUSH);
            m.text.append(out, sizeof out - zs.avail_out);
        } while (result == Z_OK);
        size_t used = data.size() - at - zs.avail_in;
        inflateEnd(&zs);
        if (result != Z_STREAM_END)
            return {};
        members.push_back(m);
        at += used;
    }
    return members;
}

// Text goes out in gzip members of 1 MiB each, all stamped with the file's
// mtime as one stream would be; every reader takes them as one text: zlib's
// gzread, gzip -d, and the recovery's check that keeps a whole file. An
// empty file is the one member of nothing that every gzip writer makes.
TEST_F(CompressJobTest, TextGoesOutInMembersOfOneMebibyte)
{
    const size_t member = 1 << 20;
    struct Case {
        size_t bytes;
        size_t members;
    } cases[] = {{0, 1}, {1000, 1}, {member - 1, 1}, {member, 1}, {member + 1, 2}, {3 * member, 3},
                 {5 * member / 2, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string text = long_text("members", c.bytes / 50 + 1).substr(0, c.bytes);
        ASSERT_EQ(text.size(), c.bytes);
        std::string path = at("backup.0.log.main.txt");
        write_file(path, text);
        struct timespec times[2] = {{1700000000, 0}, {1700000123, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(compress_plain_file(path.c_str(), 0), 0);
        std::string gz = read_file(path + ".gz");
        std::vector<Member> members = gzip_members(gz);
        ASSERT_EQ(members.size(), c.members);
        std::string joined;
        for (size_t i = 0; i < members.size(); i++) {
            EXPECT_EQ(members[i].mtime, 1700000123u);
            EXPECT_EQ(members[i].os, 3);
            EXPECT_EQ(members[i].text.size(), std::min(member, c.bytes - i * member));
            joined += members[i].text;
        }
        EXPECT_TRUE(joined == text);
        EXPECT_TRUE(gunzip(path + ".gz") == text);
        if (c.bytes == 0) {
            EXPECT_EQ(gz, std::string("\x1f\x8b\x08\x00\x7b\xf1\x53\x65\x00\x03\x03\x00", 12) + std::string(8, '\0'));
        }
        if (system("command -v gzip >/dev/null 2>&1") == 0) {
            std::string out = path + ".gzip-d";
            ASSERT_EQ(system(("gzip -dc < '" + path + ".gz' > '" + out + "'").c_str()), 0);
            EXPECT_TRUE(read_file(out) == text);
            unlink(out.c_str());
        }
        // Beside a plain copy, the whole file is kept as it is.
        write_file(path, "a plain copy\n");
        ASSERT_EQ(settle_compressed_pair(path.c_str(), 0), 0);
        EXPECT_FALSE(exists(path));
        EXPECT_TRUE(read_file(path + ".gz") == gz);
        unlink((path + ".gz").c_str());
    }
}

// A compression that fails leaves its source as it was, and no temporary
// output behind.
TEST_F(CompressJobTest, FailuresLeaveTheSource)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> setup;
        bool source_is_file;
    } cases[] = {
        {"missing source", [](const std::string &) {}, false},
        {"source is a directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, false},
        {"source is a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
        {"source is a link",
         [this](const std::string &p) {
             write_file(at("target"), "target text\n");
             ASSERT_EQ(symlink(at("target").c_str(), p.c_str()), 0);
         },
         false},
        {"temporary name is a directory",
         [](const std::string &p) {
             write_file(p, "text\n");
             ASSERT_EQ(mkdir((p + ".part").c_str(), 0755), 0);
             write_file(p + ".part/inside", "i");
         },
         true},
        {"compressed name is a directory",
         [](const std::string &p) {
             write_file(p, "text\n");
             ASSERT_EQ(mkdir((p + ".gz").c_str(), 0755), 0);
             write_file(p + ".gz/inside", "i");
         },
         true},
    };
    for (const Case &c : cases) {
        TempDir sub;
        std::string path = sub.path() + "/log.main.txt";
        c.setup(path);
        EXPECT_NE(compress_plain_file(path.c_str(), 0), 0) << c.what;
        if (c.source_is_file) {
            EXPECT_EQ(read_file(path), "text\n") << c.what;
        }
        struct stat st;
        EXPECT_FALSE(lstat((path + ".part").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
        EXPECT_FALSE(lstat((path + ".gz").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
    }
    EXPECT_EQ(read_file(at("target")), "target text\n");

    std::string path = at("log.radio.txt");
    write_file(path, "kept\n");
    if (!make_unwritable(dir))
        GTEST_SKIP() << "cannot make a directory unwritable here";
    EXPECT_NE(compress_plain_file(path.c_str(), 0), 0);
    make_writable(dir);
    EXPECT_EQ(read_file(path), "kept\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"log.radio.txt", "target"}));
}

TEST_F(CompressJobTest, AStaleTemporaryOutputIsWrittenOver)
{
    std::string path = at("log.events.txt");
    write_file(path, "events\n");
    write_file(path + ".part", "garbage of a compression cut short");
    EXPECT_EQ(compress_plain_file(path.c_str(), 0), 0);
    EXPECT_EQ(gunzip(path + ".gz"), "events\n");
    EXPECT_FALSE(exists(path + ".part"));
}

// The rename of the output into place must reach the storage before the
// source goes: when the directory cannot be synced the job fails and the
// source stays, beside its .gz (the next settling keeps the .gz, whole).
TEST_F(CompressJobTest, ASyncOfTheDirectoryThatFailsKeepsTheSource)
{
    std::string path = at("backup.0.log.events.txt");
    write_file(path, "events\n");
    fsync_fake.directory_error = EIO;
    fsync_fake.directory_syncs_passed = 1;   // the one that makes the source's own name durable
    EXPECT_EQ(compress_plain_file(path.c_str(), 0), EIO);
    fsync_fake.directory_error = 0;
    EXPECT_EQ(read_file(path), "events\n");
    EXPECT_EQ(gunzip(path + ".gz"), "events\n");
    EXPECT_FALSE(exists(path + ".part"));
    EXPECT_EQ(settle_compressed_pair(path.c_str(), 0), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gunzip(path + ".gz"), "events\n");
}

// Whatever else has the temporary name when a compression starts is no
// output of it either: a FIFO (whose open would wait for a reader that never
// comes), a symbolic link, or a hard link to some other file (which an open
// that truncates would empty and fill with gzip data). The name is made
// anew; nothing waits, and the other file keeps its text.
TEST_F(CompressJobTest, ThePlantedTemporaryNameIsMadeAnew)
{
    struct Case {
        const char *what;
        int (*plant)(const std::string &temp, const std::string &other);
    } cases[] = {
        {"a FIFO", [](const std::string &temp, const std::string &) { return mkfifo(temp.c_str(), 0666); }},
        {"a symbolic link",
         [](const std::string &temp, const std::string &other) { return symlink(other.c_str(), temp.c_str()); }},
        {"a hard link",
         [](const std::string &temp, const std::string &other) { return link(other.c_str(), temp.c_str()); }},
    };
    const std::string text = long_text("planted");
    for (const Case &c : cases) {
        TempDir sub;
        std::string path = sub.path() + "/backup.1.log.main.txt";
        std::string other = sub.path() + "/other.txt";
        write_file(path, text);
        write_file(other, "someone else's text\n");
        ASSERT_EQ(c.plant(path + ".part", other), 0) << c.what;
        alarm(60);   // an open that waits for the FIFO's reader ends the run here
        EXPECT_EQ(compress_plain_file(path.c_str(), 0), 0) << c.what;
        alarm(0);
        EXPECT_EQ(gunzip(path + ".gz"), text) << c.what;
        EXPECT_FALSE(exists(path)) << c.what;
        EXPECT_FALSE(exists(path + ".part")) << c.what;
        EXPECT_EQ(read_file(other), "someone else's text\n") << c.what;
        EXPECT_EQ(mode_of(path + ".gz"), 0640u) << c.what;
    }
}

// X and X.gz both there: a whole X.gz wins and X goes, whatever X holds (a
// power loss can leave X, never synced by the daemon, shorter than the
// synced .gz); otherwise X is compressed again over it.
TEST_F(CompressJobTest, SettlingAPairKeepsTheWholeText)
{
    const std::string text = long_text("settle");
    const std::string whole = gzip_bytes(text);
    std::string bad_crc = whole;
    bad_crc[bad_crc.size() - 8] = char(bad_crc[bad_crc.size() - 8] ^ 0x01);
    struct Case {
        const char *what;
        std::string plain;   // what X holds
        std::string gz;      // what X.gz holds; "-" for no X.gz at all
        bool gz_kept;        // X.gz is left byte for byte; else it holds X's text
    } cases[] = {
        {"whole", text, whole, true},
        {"whole, the plain copy cut short by a power loss", text.substr(0, text.size() / 3), whole, true},
        // Was compressed again under the rule that X.gz had to hold exactly
        // X's text; a whole X.gz now wins whatever X holds.
        {"whole but of other text", text, gzip_bytes(text + "one more line\n"), true},
        {"cut short", text, whole.substr(0, whole.size() - 10), false},
        {"cut inside the data", text, whole.substr(0, whole.size() / 2), false},
        {"a trailer whose check fails", text, bad_crc, false},
        {"text behind the trailer", text, whole + "junk", false},
        // The child writes members of 1 MiB: a file of several is whole.
        {"a second member", text, whole + gzip_bytes("more\n"), true},
        {"a second member cut short", text, whole + gzip_bytes("more\n").substr(0, 12), false},
        {"not gzip", text, text, false},
        {"empty", text, "", false},
        {"missing", text, "-", false},
    };
    for (const Case &c : cases) {
        std::string path = at("backup.2.log.system.txt");
        write_file(path, c.plain);
        unlink((path + ".gz").c_str());
        if (c.gz != "-")
            write_file(path + ".gz", c.gz);
        EXPECT_EQ(settle_compressed_pair(path.c_str(), 0), 0) << c.what;
        EXPECT_FALSE(exists(path)) << c.what;
        if (c.gz_kept) {
            EXPECT_TRUE(read_file(path + ".gz") == c.gz) << c.what << ": X.gz replaced";
        } else {
            EXPECT_EQ(gunzip(path + ".gz"), c.plain) << c.what;
        }
        EXPECT_FALSE(exists(path + ".part")) << c.what;
    }

    // A FIFO planted as X.gz is no compressed file: X is compressed over it.
    std::string fifo = at("backup.4.log.system.txt");
    write_file(fifo, text);
    ASSERT_EQ(mkfifo((fifo + ".gz").c_str(), 0666), 0);
    alarm(60);
    EXPECT_EQ(settle_compressed_pair(fifo.c_str(), 0), 0);
    alarm(0);
    EXPECT_EQ(gunzip(fifo + ".gz"), text);
    EXPECT_FALSE(exists(fifo));

    std::string gone = at("backup.3.log.system.txt");
    write_file(gone + ".gz", whole);
    EXPECT_EQ(settle_compressed_pair(gone.c_str(), 0), ENOENT);
    EXPECT_EQ(read_file(gone + ".gz"), whole);
}

// Before a compression makes its source redundant, the source reaches the
// storage: whichever of the two a later start finds holds the whole text.
TEST_F(CompressJobTest, TheSourceIsSyncedBeforeItIsCompressed)
{
    std::string path = at("backup.0.log.kernel.txt");
    write_file(path, long_text("synced"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    fsync_fake.synced.clear();
    EXPECT_EQ(compress_plain_file(path.c_str(), 0), 0);
    EXPECT_NE(std::find(fsync_fake.synced.begin(), fsync_fake.synced.end(), st.st_ino), fsync_fake.synced.end());
}

// A rotation or an archive has just given the source its name: the
// directory is synced before the source itself and before anything is
// written from it, so that a power loss between the two syncs cannot leave
// the synced text under no name at all. When that sync fails, nothing is
// written and the source stays as it is.
TEST_F(CompressJobTest, TheSourcesNameIsSyncedBeforeItIsCompressed)
{
    std::string path = at("backup.0.log.kernel.txt");
    write_file(path, long_text("named"));
    struct stat source {};
    struct stat folder {};
    ASSERT_EQ(stat(path.c_str(), &source), 0);
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    fsync_fake.synced.clear();
    EXPECT_EQ(compress_plain_file(path.c_str(), 0), 0);
    ASSERT_GE(fsync_fake.synced.size(), 2u);
    EXPECT_EQ(fsync_fake.synced[0], folder.st_ino) << "the name must be durable before the text is synced";
    EXPECT_EQ(fsync_fake.synced[1], source.st_ino);

    std::string second = at("backup.1.log.kernel.txt");
    write_file(second, "kept\n");
    fsync_fake.directory_error = EIO;
    EXPECT_EQ(compress_plain_file(second.c_str(), 0), EIO);
    fsync_fake.directory_error = 0;
    EXPECT_EQ(read_file(second), "kept\n");
    EXPECT_FALSE(exists(second + ".gz"));
    EXPECT_FALSE(exists(second + ".part"));
}

TEST_F(CompressJobTest, AQueuedJobHoldsItsFilesAndTheFoldersAboveThem)
{
    std::string sub = dir + "/No.1_x";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/backup.0.log.main.txt";
    write_file(path, "held\n");
    ASSERT_EQ(queue_compression(path.c_str(), JOB_COMPRESS, FROM_RECOVERY), 0);
    ASSERT_EQ(queue_compression(path.c_str(), JOB_COMPRESS, FROM_ROTATION), 0);
    EXPECT_EQ(queued_jobs(-1), 1) << "one job per file";

    struct Case {
        std::string path;
        int held;
    } cases[] = {
        {path, 1},
        {path + ".gz", 1},
        {path + ".part", 1},
        {sub, 1},
        {sub + "/", 1},
        {sub + "//", 1},
        {dir, 1},
        {tmp.path(), 1},
        {dir + "/No.1_xy", 0},
        {dir + "/No.1_", 0},
        {path + ".old", 0},
        {path + ".gz.1", 0},
        {sub + "/backup.0.log.main", 0},
        {sub + "/backup.1.log.main.txt", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(compression_holds(c.path.c_str()), c.held) << c.path;
    EXPECT_EQ(compression_holds(nullptr), 0);

    compression_finish_all();
    for (const Case &c : cases)
        EXPECT_EQ(compression_holds(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(gunzip(path + ".gz"), "held\n");

    // A name whose temporary output would not fit a path buffer is not
    // taken at all.
    std::string deep = tmp.path() + "/" + std::string(MORVEX_PATH_MAX - tmp.path().size() - 6, 'd');
    EXPECT_EQ(queue_compression(deep.c_str(), JOB_COMPRESS, FROM_ROTATION), -1);
    EXPECT_EQ(queue_compression(nullptr, JOB_COMPRESS, FROM_ROTATION), -1);
    EXPECT_EQ(queued_jobs(-1), 0);
}

// A full queue makes nothing wait: the file stays plain, it is said, and
// recovery compresses it once the queue has room.
TEST_F(CompressJobTest, AFullQueueLeavesTheFilePlainForRecovery)
{
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++) {
        std::string path = at("backup." + std::to_string(i) + ".log.radio.txt");
        write_file(path, "queued " + std::to_string(i) + "\n");
        ASSERT_EQ(queue_compression(path.c_str(), JOB_COMPRESS, FROM_RECOVERY), 0) << i;
    }
    make_log_dir(LOC_INTERNAL);
    std::string extra = log_dir(LOC_INTERNAL) + "/backup.0.log.main.txt";
    write_file(extra, "rotated\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(compress_file(extra.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(queued_jobs(-1), COMPRESSION_QUEUE_SIZE) << "the queue ran meanwhile";
    EXPECT_NE(err.find("compression queue full: " + extra + " stays plain for now"), std::string::npos) << err;
    EXPECT_EQ(read_file(extra), "rotated\n");
    compression_finish_all();
    EXPECT_EQ(gunzip(extra + ".gz"), "rotated\n");
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++)
        EXPECT_EQ(gunzip(at("backup." + std::to_string(i) + ".log.radio.txt.gz")), "queued " + std::to_string(i) + "\n");
}

// SIGTERM blocked and pending for the scope, as the daemon holds it while a
// pass of its loop runs; taken again at the end.
class PendingSigterm {
public:
    PendingSigterm()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &saved_);
        raise(SIGTERM);
    }
    ~PendingSigterm()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        timespec now = {0, 0};
        sigtimedwait(&term, nullptr, &now);
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    static bool still_pending()
    {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
    }

private:
    sigset_t saved_;
};

// Nothing below the loop runs the queue on the loop's behalf, nor takes a
// SIGTERM: a rotation whose file's backup is still queued is put off, the
// full queue leaves the file plain, and both return at once with the jobs
// untouched and the signal still pending for the loop.
TEST_F(CompressJobTest, NoRoutineWaitsForTheQueueOrTakesSigterm)
{
    make_log_dir(LOC_INTERNAL);
    const std::string logs = log_dir(LOC_INTERNAL);
    write_file(logs + "/log.main.txt", "working\n");
    write_file(logs + "/backup.0.log.main.txt", "queued\n");
    ASSERT_EQ(queue_compression((logs + "/backup.0.log.main.txt").c_str(), JOB_COMPRESS, FROM_ROTATION), 0);
    for (int i = 1; i < COMPRESSION_QUEUE_SIZE; i++) {
        std::string path = at("backup." + std::to_string(i) + ".log.radio.txt");
        write_file(path, "queued " + std::to_string(i) + "\n");
        ASSERT_EQ(queue_compression(path.c_str(), JOB_COMPRESS, FROM_RECOVERY), 0) << i;
    }
    testing::internal::CaptureStderr();
    {
        PendingSigterm term;
        EXPECT_EQ(rotation_must_wait(LOC_INTERNAL), 1);
        EXPECT_EQ(rotate_channel_file(CH_MAIN, LOC_INTERNAL), -1);
        EXPECT_EQ(compress_file((logs + "/backup.0.log.radio.txt").c_str()), -1);
        EXPECT_TRUE(PendingSigterm::still_pending());
        EXPECT_EQ(queued_jobs(-1), COMPRESSION_QUEUE_SIZE);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(logs + "/log.main.txt"), "working\n");
    EXPECT_EQ(read_file(logs + "/backup.0.log.main.txt"), "queued\n");
    EXPECT_FALSE(exists(logs + "/backup.1.log.main.txt"));
}

class RotationCompressTest : public StorageTest {
protected:
    std::string file(const std::string &name) const { return log_dir(LOC_INTERNAL) + "/" + name; }

    void write_main(const std::string &text)
    {
        ASSERT_EQ(write(channels[CH_MAIN].out_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void rotate_main()
    {
        close_outputs();
        rotate_channel_file(CH_MAIN, LOC_INTERNAL);
        ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    }
};

// With only main collected the other working files stay empty: their
// backups are the 20-byte .gz of nothing at once, as the child made them,
// and only main's text waits for a compression.
TEST_F(RotationCompressTest, EmptyBackupsNeedNoCompression)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_main("main's text\n");
    close_outputs();
    struct timespec times[2] = {{1700000000, 0}, {1700000123, 0}};
    for (const char *name : {"log.radio.txt", "log.events.txt", "log.system.txt", "log.kernel.txt"})
        ASSERT_EQ(utimensat(AT_FDCWD, file(name).c_str(), times, 0), 0) << name;
    rotate_all_files(LOC_INTERNAL);
    EXPECT_EQ(queued_jobs(-1), 1);
    const std::string nothing =
        std::string("\x1f\x8b\x08\x00\x7b\xf1\x53\x65\x00\x03\x03\x00", 12) + std::string(8, '\0');
    for (const char *name : {"log.radio.txt", "log.events.txt", "log.system.txt", "log.kernel.txt"}) {
        std::string backup = file(std::string("backup.0.") + name);
        EXPECT_FALSE(exists(backup)) << name;
        EXPECT_FALSE(exists(backup + ".part")) << name;
        EXPECT_EQ(read_file(backup + ".gz"), nothing) << name;
        EXPECT_EQ(mode_of(backup + ".gz"), 0640u) << name;
    }
    compression_finish_all();
    EXPECT_EQ(gunzip(file("backup.0.log.main.txt.gz")), "main's text\n");
    EXPECT_FALSE(exists(file("backup.0.log.main.txt")));

    // The next rotation moves them up like any other backup.
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    close_outputs();
    rotate_all_files(LOC_INTERNAL);
    compression_finish_all();
    EXPECT_EQ(gunzip(file("backup.1.log.radio.txt.gz")), "");
    EXPECT_EQ(gunzip(file("backup.0.log.radio.txt.gz")), "");
    EXPECT_EQ(gunzip(file("backup.1.log.main.txt.gz")), "main's text\n");
    EXPECT_EQ(gunzip(file("backup.0.log.main.txt.gz")), "");
}

// The next backup of a file never takes the name of one still plain: a
// compression that failed costs no text at the next rotation.
TEST_F(RotationCompressTest, APlainBackupMovesUpWithTheOthers)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_main("first\n");
    rotate_main();
    compression_finish_all();
    EXPECT_EQ(gunzip(file("backup.0.log.main.txt.gz")), "first\n");

    // Its compression fails (the temporary name is taken by a directory):
    // the backup stays plain, and the failure is reported.
    ASSERT_EQ(mkdir(file("backup.0.log.main.txt.part").c_str(), 0755), 0);
    write_file(file("backup.0.log.main.txt.part/inside"), "i");
    write_main("second\n");
    testing::internal::CaptureStderr();
    rotate_main();
    compression_finish_all();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("compression of " + file("backup.0.log.main.txt") + " failed: Is a directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(file("backup.0.log.main.txt")), "second\n");
    EXPECT_EQ(gunzip(file("backup.1.log.main.txt.gz")), "first\n");

    write_main("third\n");
    testing::internal::CaptureStderr();
    rotate_main();
    compression_finish_all();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file("backup.0.log.main.txt")), "third\n");
    EXPECT_EQ(read_file(file("backup.1.log.main.txt")), "second\n");
    EXPECT_EQ(gunzip(file("backup.2.log.main.txt.gz")), "first\n");

    std::filesystem::remove_all(file("backup.0.log.main.txt.part"));
    write_main("fourth\n");
    rotate_main();
    compression_finish_all();
    EXPECT_EQ(gunzip(file("backup.0.log.main.txt.gz")), "fourth\n");
    EXPECT_EQ(read_file(file("backup.1.log.main.txt")), "third\n");
    EXPECT_EQ(read_file(file("backup.2.log.main.txt")), "second\n");
    EXPECT_EQ(gunzip(file("backup.3.log.main.txt.gz")), "first\n");
}

// A rotation that finds the previous backup of its file still queued is
// put off, not waited for; once the compression has ended it goes ahead,
// and says how long it was put off.
TEST_F(RotationCompressTest, ARotationIsPutOffWhileThePreviousBackupCompresses)
{
    make_log_dir(LOC_INTERNAL);
    write_file(file("backup.0.log.main.txt"), "previous\n");
    ASSERT_EQ(compress_file(file("backup.0.log.main.txt").c_str()), 0);
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_main("next\n");
    int32_t waits = compression_waits;
    testing::internal::CaptureStderr();
    close_outputs();
    EXPECT_EQ(rotate_channel_file(CH_RADIO, LOC_INTERNAL), 0);   // another file does not wait
    EXPECT_EQ(compression_waits, waits);
    EXPECT_EQ(rotation_must_wait(LOC_INTERNAL), 1);
    EXPECT_EQ(read_file(file("log.main.txt")), "next\n");
    compression_finish_all();
    EXPECT_EQ(rotation_must_wait(LOC_INTERNAL), 0);
    EXPECT_EQ(rotate_channel_file(CH_MAIN, LOC_INTERNAL), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(compression_waits, waits + 1);
    EXPECT_NE(err.find("rotation of " + log_dir(LOC_INTERNAL) + "/log.main.txt waited "), std::string::npos) << err;
    EXPECT_EQ(err.find("log.radio.txt waited"), std::string::npos) << err;
    compression_finish_all();
    EXPECT_EQ(gunzip(file("backup.1.log.main.txt.gz")), "previous\n");
    EXPECT_EQ(gunzip(file("backup.0.log.main.txt.gz")), "next\n");
}

class RecoveryTest : public StorageTest {
protected:
    std::string dir;
    void SetUp() override
    {
        StorageTest::SetUp();
        make_log_dir(LOC_SECONDARY);
        dir = log_dir(LOC_SECONDARY);
    }
    void TearDown() override
    {
        compression_finish_all();
        StorageTest::TearDown();
    }
    std::string at(const std::string &rel) const { return dir + "/" + rel; }
    void folder(const std::string &rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0750), 0); }

    // Asks for the recovery of the location and runs it to its end (an
    // alarm ends a run that would not); what it reported.
    std::string recover_all()
    {
        testing::internal::CaptureStderr();
        recovery_request(LOC_SECONDARY);
        alarm(120);
        compression_finish_all();
        alarm(0);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(RecoveryTest, WhatInterruptedCompressionsLeftIsFinished)
{
    const std::string cut = gzip_bytes("system\n").substr(0, 12);
    // The log directory: only backups are the daemon's to compress here.
    write_file(at("log.main.txt"), "being written\n");
    write_file(at("backup.0.log.kernel.txt"), "kernel backup\n");
    write_file(at("backup.1.log.main.txt"), "main backup\n");
    write_file(at("backup.1.log.main.txt.gz"), gzip_bytes("main backup\n"));
    write_file(at("backup.2.log.radio.txt"), "radio backup\n");
    write_file(at("backup.2.log.radio.txt.part"), "cut short");
    // A numbered set.
    folder("No.1_x");
    write_file(at("No.1_x/log.main.txt"), "set main\n");
    write_file(at("No.1_x/log.radio.txt"), "set radio\n");
    write_file(at("No.1_x/log.radio.txt.gz"), gzip_bytes("set radio\n"));
    write_file(at("No.1_x/log.system.txt"), "system\n");
    write_file(at("No.1_x/log.system.txt.gz"), cut);
    write_file(at("No.1_x/log.events.txt"), "events\n");
    write_file(at("No.1_x/log.events.txt.part"), "cut short");
    write_file(at("No.1_x/backup.3.log.main.txt.part"), "no source: not ours to judge");
    write_file(at("No.1_x/notes.txt"), "someone's notes\n");
    // "last", and what is no set.
    folder("last");
    write_file(at("last/backup.0.log.main.txt"), "last backup\n");
    folder("misc");
    write_file(at("misc/log.main.txt"), "not in a set\n");
    write_file(at("No.5"), "a file, not a set\n");
    std::string outside = tmp.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/log.main.txt", "behind a link\n");
    ASSERT_EQ(symlink(outside.c_str(), at("No.9_link").c_str()), 0);

    recovery_request(LOC_SECONDARY);
    compression_finish_all();

    struct Expect {
        const char *rel;
        const char *gz;   // what REL.gz must hold
    } compressed[] = {
        {"backup.0.log.kernel.txt", "kernel backup\n"}, {"backup.1.log.main.txt", "main backup\n"},
        {"backup.2.log.radio.txt", "radio backup\n"},   {"No.1_x/log.main.txt", "set main\n"},
        {"No.1_x/log.radio.txt", "set radio\n"},        {"No.1_x/log.system.txt", "system\n"},
        {"No.1_x/log.events.txt", "events\n"},          {"last/backup.0.log.main.txt", "last backup\n"},
    };
    for (const Expect &e : compressed) {
        EXPECT_EQ(gunzip(at(std::string(e.rel) + ".gz")), e.gz) << e.rel;
        EXPECT_FALSE(exists(at(e.rel))) << e.rel;
        EXPECT_FALSE(exists(at(std::string(e.rel) + ".part"))) << e.rel;
    }
    EXPECT_EQ(read_file(at("log.main.txt")), "being written\n");
    EXPECT_EQ(read_file(at("No.1_x/backup.3.log.main.txt.part")), "no source: not ours to judge");
    EXPECT_EQ(read_file(at("No.1_x/notes.txt")), "someone's notes\n");
    EXPECT_EQ(read_file(at("misc/log.main.txt")), "not in a set\n");
    EXPECT_EQ(read_file(at("No.5")), "a file, not a set\n");
    EXPECT_EQ(entries(outside), (std::vector<std::string>{"log.main.txt"}));
}

// A FIFO planted in a set as the temporary output of a file whose job is
// queued already: recovery leaves the name to the job that holds it, and
// the child makes it anew instead of waiting in the FIFO's open; the queue
// and everything behind it go on.
TEST_F(RecoveryTest, AFifoAsTheTemporaryOutputOfAQueuedJobHoldsNothingUp)
{
    folder("No.1_x");
    write_file(at("No.1_x/log.main.txt"), "set main\n");
    write_file(at("No.1_x/log.radio.txt"), "set radio\n");
    ASSERT_EQ(mkfifo(at("No.1_x/log.main.txt.part").c_str(), 0666), 0);
    ASSERT_EQ(queue_compression(at("No.1_x/log.main.txt").c_str(), JOB_COMPRESS, FROM_ROTATION), 0);
    recovery_request(LOC_SECONDARY);
    alarm(120);   // a child that waits in the open, and the wait for it, end the run here
    compression_finish_all();
    alarm(0);
    EXPECT_EQ(gunzip(at("No.1_x/log.main.txt.gz")), "set main\n");
    EXPECT_EQ(gunzip(at("No.1_x/log.radio.txt.gz")), "set radio\n");
    EXPECT_EQ(entries(at("No.1_x")), (std::vector<std::string>{"log.main.txt.gz", "log.radio.txt.gz"}));
}

// More files than recovery may queue at once: it scans again when the queue
// has emptied.
TEST_F(RecoveryTest, MoreThanTheQueueTakesAtOnce)
{
    folder("No.1_x");
    const int sets = 8;
    for (int s = 0; s < sets; s++) {
        std::string set = "No." + std::to_string(s + 2) + "_x";
        folder(set);
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            write_file(at(set + "/" + channel_file_names[i].text), set + " " + std::to_string(i) + "\n");
    }
    ASSERT_GT(sets * LOG_CHANNEL_COUNT, RECOVERY_QUEUE_MAX);
    recovery_request(LOC_SECONDARY);
    compression_finish_all();
    for (int s = 0; s < sets; s++) {
        std::string set = "No." + std::to_string(s + 2) + "_x";
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            std::string name = set + "/" + channel_file_names[i].text;
            EXPECT_EQ(gunzip(at(name + ".gz")), set + " " + std::to_string(i) + "\n") << name;
            EXPECT_FALSE(exists(at(name))) << name;
        }
    }
}

// A card where no compression succeeds is not scanned for ever: each file
// that failed is passed over by the rescans. (It used to stop at the first
// batch; every file is now tried once.)
TEST_F(RecoveryTest, FailuresEndTheRescans)
{
    folder("No.1_x");
    for (int i = 0; i < RECOVERY_QUEUE_MAX + 5; i++)
        write_file(at("No.1_x/backup." + std::to_string(i) + ".log.main.txt"), "kept\n");
    if (!make_unwritable(at("No.1_x")))
        GTEST_SKIP() << "cannot make a directory unwritable here";
    std::string err = recover_all();
    make_writable(at("No.1_x"));
    EXPECT_EQ(count_of(err, "compression of "), size_t(RECOVERY_QUEUE_MAX + 5)) << err;
    for (int i = 0; i < RECOVERY_QUEUE_MAX + 5; i++)
        EXPECT_EQ(read_file(at("No.1_x/backup." + std::to_string(i) + ".log.main.txt")), "kept\n") << i;
}

// Files whose compressions fail for reasons of their own (here their
// temporary names are taken by folders) fill the whole first batch of a
// scan; the rescan passes over them and the rest is compressed.
TEST_F(RecoveryTest, FilesThatFailDoNotStopTheRest)
{
    for (int i = 0; i < RECOVERY_QUEUE_MAX; i++) {
        std::string backup = at("backup." + std::to_string(i) + ".log.main.txt");
        write_file(backup, "stays plain\n");
        ASSERT_EQ(mkdir((backup + ".part").c_str(), 0750), 0);
        write_file(backup + ".part/inside", "i");
    }
    folder("No.1_x");
    for (const ChannelName &file : channel_file_names)
        write_file(at(std::string("No.1_x/") + file.text), std::string("set ") + file.text + "\n");
    std::string err = recover_all();
    EXPECT_EQ(count_of(err, "compression of "), size_t(RECOVERY_QUEUE_MAX)) << err;
    for (const ChannelName &file : channel_file_names)
        EXPECT_EQ(gunzip(at(std::string("No.1_x/") + file.text + ".gz")), std::string("set ") + file.text + "\n");
    for (int i = 0; i < RECOVERY_QUEUE_MAX; i++)
        EXPECT_EQ(read_file(at("backup." + std::to_string(i) + ".log.main.txt")), "stays plain\n") << i;
}

// A storage that is full or fails (ENOSPC, EIO) makes recovery give up on
// the location after the batch that met it, rather than try every file in
// turn; the next request (after the vacuum made room, or the next archive)
// scans it again.
TEST_F(RecoveryTest, AFullStorageEndsTheRescansUntilTheNextRequest)
{
    folder("No.1_x");
    for (int i = 0; i < RECOVERY_QUEUE_MAX + 5; i++)
        write_file(at("No.1_x/backup." + std::to_string(i) + ".log.main.txt"), "kept\n");
    for (int error : {ENOSPC, EIO}) {
        fsync_fake.file_error = error;
        std::string err = recover_all();
        EXPECT_EQ(count_of(err, "compression of "), size_t(RECOVERY_QUEUE_MAX)) << strerror(error) << ": " << err;
    }
    fsync_fake.file_error = 0;
    recovery_request(LOC_SECONDARY);
    compression_finish_all();
    for (int i = 0; i < RECOVERY_QUEUE_MAX + 5; i++)
        EXPECT_EQ(gunzip(at("No.1_x/backup." + std::to_string(i) + ".log.main.txt.gz")), "kept\n") << i;
}

class ArchiveVariantTest : public StorageTest {};

// A set keeps one variant of each name: a plain file that moves in replaces
// the older compressed one and the other way round, so that a plain file
// and its .gz side by side only ever come from an interrupted compression.
TEST_F(ArchiveVariantTest, LastKeepsOneVariantOfEachName)
{
    std::string d = log_dir(LOC_INTERNAL);
    std::string last = d + "/last";
    make_log_dir(LOC_INTERNAL);
    ASSERT_EQ(mkdir(last.c_str(), 0750), 0);
    write_file(d + "/log.main.txt", "new main\n");
    write_file(last + "/log.main.txt.gz", gzip_bytes("old main\n"));
    write_file(d + "/backup.0.log.radio.txt.gz", gzip_bytes("new radio\n"));
    write_file(last + "/backup.0.log.radio.txt", "old radio\n");
    write_file(d + "/backup.0.log.system.txt", "new system\n");   // cut short between rename and removal
    write_file(d + "/backup.0.log.system.txt.gz", gzip_bytes("new system\n"));
    write_file(last + "/backup.0.log.system.txt.gz", gzip_bytes("old system\n"));
    write_file(d + "/backup.0.log.events.txt", "new events\n");   // cut short while writing
    write_file(d + "/backup.0.log.events.txt.part", "cut");
    write_file(d + "/backup.4.log.main.txt.part", "no source");

    archive_location(LOC_INTERNAL);
    EXPECT_EQ(entries(last), (std::vector<std::string>{"backup.0.log.events.txt", "backup.0.log.radio.txt.gz",
                                                       "backup.0.log.system.txt", "backup.0.log.system.txt.gz",
                                                       "log.main.txt"}));
    EXPECT_EQ(entries(d), (std::vector<std::string>{"backup.4.log.main.txt.part", "last"}));

    compression_finish_all();
    EXPECT_EQ(entries(last), (std::vector<std::string>{"backup.0.log.events.txt.gz", "backup.0.log.radio.txt.gz",
                                                       "backup.0.log.system.txt.gz", "log.main.txt.gz"}));
    EXPECT_EQ(gunzip(last + "/log.main.txt.gz"), "new main\n");
    EXPECT_EQ(gunzip(last + "/backup.0.log.radio.txt.gz"), "new radio\n");
    EXPECT_EQ(gunzip(last + "/backup.0.log.system.txt.gz"), "new system\n");
    EXPECT_EQ(gunzip(last + "/backup.0.log.events.txt.gz"), "new events\n");
}

}  // namespace
