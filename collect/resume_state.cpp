// The resume record: for each stream read from the log service, the time of
// the newest entry whose line is on storage and how many entries of exactly
// that time are, with the boot they belong to. It lies in the log directory
// in use and is written after a flush has put every line taken so far on
// storage, so it is never ahead of the files. It is written at every such
// flush, so it is one block of a fixed size rewritten in place by one
// pwrite on a descriptor kept open: a process killed at any moment leaves
// the old block or the new one, and the blanks that pad it leave nothing of
// a longer earlier one. A start in the same boot asks the service to begin there; the
// first start of a boot finds another boot's record, or none, and takes the
// service's whole content.
//
//   boot 6f1c...e2
//   0 1718000000.000000000 3 9f3c01aa
//   3 1718000003.250000000 1 0042e1b7
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "collect/collect.h"
#include "files/files.h"
#include "platform/device.h"

static constexpr const char *BOOT_ID_FILE = "/proc/sys/kernel/random/boot_id";
static constexpr size_t BOOT_ID_MAX = 40;
static constexpr size_t RECORD_MAX = 256;   // one block, well within a page

static int record_fd = -1;
static const char *record_dir = nullptr;   // the log directory record_fd lies in

static char boot_id[BOOT_ID_MAX + 1];
static int boot_id_read = 0;

// The kernel's id of this boot, "" when it cannot be read: then no record
// is ever taken as this boot's.
static const char *this_boot(void)
{
    if (boot_id_read)
        return boot_id;
    boot_id_read = 1;
    char path[MORVEX_PATH_MAX];
    int fd = device_path(BOOT_ID_FILE, path, sizeof path) == 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return boot_id;
    ssize_t n = read(fd, boot_id, BOOT_ID_MAX);
    close(fd);
    size_t len = n > 0 ? strcspn(boot_id, "\n") : 0;
    boot_id[len < BOOT_ID_MAX ? len : BOOT_ID_MAX] = '\0';
    for (size_t i = 0; boot_id[i] != '\0'; i++) {
        char c = boot_id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            boot_id[0] = '\0';   // not an id: as if unreadable
    }
    return boot_id;
}

static int later(const StreamMark &a, const StreamMark &b)
{
    if (!b.known)
        return a.known;
    return a.known &&
           (a.sec > b.sec || (a.sec == b.sec && (a.nsec > b.nsec || (a.nsec == b.nsec && a.count > b.count))));
}

// One record's lines into `marks`, each only where it is later than what
// they hold; a line that does not read as a mark is skipped.
static void take_record(char *text, StreamMark marks[LOG_CHANNEL_COUNT])
{
    char *save = nullptr;
    char *line = strtok_r(text, "\n", &save);
    char word[BOOT_ID_MAX + 2];
    if (line == nullptr || sscanf(line, "boot %41s", word) != 1 || strcmp(word, this_boot()) != 0)
        return;
    while ((line = strtok_r(nullptr, "\n", &save)) != nullptr) {
        int index = -1;
        long sec = -1;
        long nsec = -1;
        unsigned long count = 0;
        unsigned first = 0;
        if (sscanf(line, "%d %ld.%ld %lu %x", &index, &sec, &nsec, &count, &first) != 5)
            continue;
        if (index < 0 || index >= CH_KERNEL || sec < 0 || sec > INT32_MAX || nsec < 0 || nsec > 999999999 ||
            count == 0 || count > UINT32_MAX)
            continue;
        StreamMark mark = {1, int32_t(sec), int32_t(nsec), uint32_t(count), uint32_t(first)};
        if (later(mark, marks[index]))
            marks[index] = mark;
    }
}

void load_resume_state(StreamMark marks[LOG_CHANNEL_COUNT])
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        marks[i] = {0, 0, 0, 0, 0};
    if (this_boot()[0] == '\0')
        return;
    // The newest mark of each stream wherever it lies: the last run may have
    // ended on a card, or moved there and back.
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        char path[MORVEX_PATH_MAX];
        if (log_dirs[loc] == nullptr || join_path(path, log_dirs[loc], RESUME_RECORD) != 0)
            continue;
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        char text[RECORD_MAX + 1];
        ssize_t n = read(fd, text, RECORD_MAX);
        close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        take_record(text, marks);
    }
}

static void close_record(void)
{
    if (record_fd >= 0)
        close(record_fd);
    record_fd = -1;
    record_dir = nullptr;
}

// The record of the log directory in use, opened when logging has moved.
static int record_here(void)
{
    const char *dir = log_dirs[current_location];
    if (record_fd >= 0 && record_dir == dir)
        return record_fd;
    close_record();
    char path[MORVEX_PATH_MAX];
    if (dir == nullptr || join_path(path, dir, RESUME_RECORD) != 0)
        return -1;
    record_fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    record_dir = record_fd >= 0 ? dir : nullptr;
    return record_fd;
}

int save_resume_state(const StreamMark marks[LOG_CHANNEL_COUNT])
{
    char text[RECORD_MAX];
    int len = snprintf(text, sizeof text, "boot %s\n", this_boot());
    for (int i = 0; i < CH_KERNEL && len > 0 && size_t(len) < sizeof text; i++) {
        if (marks[i].known)
            len += snprintf(text + len, sizeof text - size_t(len), "%d %d.%09d %u %08x\n", i, int(marks[i].sec),
                            int(marks[i].nsec), unsigned(marks[i].count), unsigned(marks[i].first));
    }
    if (len <= 0 || size_t(len) >= sizeof text)
        return -1;
    memset(text + len, ' ', sizeof text - size_t(len) - 1);
    text[sizeof text - 1] = '\n';
    int fd = record_here();
    if (fd < 0)
        return -1;
    if (pwrite(fd, text, sizeof text, 0) != ssize_t(sizeof text)) {
        close_record();   // the next flush opens it afresh, wherever logging is then
        return -1;
    }
    return 0;
}
