// Writing the channel buffers to the working log set, counting what was
// written and starting the rotation at the size limit.
//
// Text that a write did not take stays where it was, in its buffer or, for
// text written straight from the formatter, in the rest kept below: it is
// written later, at the same place or wherever logging has moved, and never
// twice (what reached a file leaves memory at once). A working log set that
// is not open holds its text the same way; nothing is dropped for that.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect/collect.h"
#include "files/files.h"

// Text larger than a channel buffer goes straight to its file from the
// formatter's allocation. When that write stops part-way, the allocation is
// kept with how far it got, and the channel finishes it before anything it
// buffered later. One such rest waits at a time.
struct StraightRest {
    const char *text;   // null when none waits
    size_t len;
    size_t done;
    int index;
};
static StraightRest straight_rest = {nullptr, 0, 0, -1};

struct WriteResult {
    size_t done;
    int error;   // 0 when everything was written
};

// Writes as much of [data, data + len) as the file takes. A write that takes
// nothing ends the attempt like a failure that may pass (EAGAIN).
static WriteResult write_to_file(int fd, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += size_t(n);
            total_write_size += uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return {done, n < 0 ? errno : EAGAIN};
    }
    return {done, 0};
}

// Once the storage has been found full, every later try first reserves the
// room it needs: a write into a storage that is still (nearly) full would
// take part of a line, and a crash before that part is taken back would
// leave the line cut for good. Where the file system cannot reserve, the
// write is tried as it is.
static int reserve_room(int fd, size_t len)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, off_t(len)) == 0)
        return 0;
    return errno == ENOSPC ? -1 : 0;
}

static WriteResult write_into_room(int fd, const char *data, size_t len, int reserve)
{
    if (reserve && reserve_room(fd, len) != 0)
        return {0, ENOSPC};
    return write_to_file(fd, data, len);
}

// A full storage first gives up the oldest rotation backups of the log
// directory, as many as give the write room, and the write is tried again.
// A removal after which the write still finds no room is the last one
// until a write goes through: the storage is filled by something else (a
// reserve the log user cannot use, another writer), and more removals
// would cost history and give no room. The location where that happened,
// or -1.
static int vacuum_spent_in = -1;

static WriteResult write_making_room(int fd, const char *data, size_t len)
{
    WriteResult r = write_into_room(fd, data, len, storage_fault.error == ENOSPC);
    if (r.error == ENOSPC && vacuum_spent_in != current_location &&
        vacuum_for_write(current_location, fd, len - r.done) > 0) {
        WriteResult more = write_into_room(fd, data + r.done, len - r.done, 1);
        r = {r.done + more.done, more.error};
        if (r.error == ENOSPC)
            vacuum_spent_in = current_location;
    }
    if (r.error == 0)
        vacuum_spent_in = -1;
    return r;
}

// A write that failed part-way leaves the file ending inside a line, and a
// crash before the rest is written would leave it cut for good (and the
// next run's first line glued onto it). Where the file allows, it is cut
// back to the end of its last whole line; that part then waits with the
// rest. Only what this attempt wrote is ever taken back.
static size_t keep_whole_lines(int fd, const char *data, size_t done)
{
    size_t whole = done;
    while (whole > 0 && data[whole - 1] != '\n')
        whole--;
    size_t cut = done - whole;
    struct stat st;
    if (cut == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(cut))
        return done;
    if (ftruncate(fd, st.st_size - off_t(cut)) != 0)
        return done;
    total_write_size -= uint32_t(cut);
    return whole;
}

// Returns how many bytes reached the channel's file; a failure is noted for
// the retry, the reports and the event loop.
static size_t write_out(int index, const char *data, size_t len)
{
    int fd = channels[index].out_fd;
    WriteResult r = write_making_room(fd, data, len);
    if (r.error != 0 && r.error != EAGAIN && r.error != EWOULDBLOCK)
        r.done = keep_whole_lines(fd, data, r.done);
    if (index == CH_KERNEL)
        note_kernel_text_written(fd, data, r.done);
    if (r.error != 0)
        note_write_failure(r.error);
    return r.done;
}

// A working log set that cannot be opened takes no text, as a storage whose
// writes fail: the failure is noted like theirs, so that a card is left and
// internal storage holds the text and opens the set again at the next try.
static int reopen_working_set(void)
{
    close_outputs();
    errno = 0;
    if (morvex_output_setup(current_location) == 0)
        return 0;
    int error = errno;
    note_write_failure(error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? EIO : error);
    return -1;
}

// A rotation due while a compression still holds a backup it would shift
// is put off: the working files run past the limit until the loop finds
// the backups free (rotate_when_due). It is announced once, when it falls
// due.
static int rotation_announced = 0;

// 1 when the working log set was rotated.
static int rotate_at_limit(void)
{
    int32_t limit = morvex_logfile_max();
    if (total_write_size < uint32_t(limit))
        return 0;
    if (!rotation_announced)
        __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "morvex_logfile_max=%d, total_write_size=%d\n", limit,
                            int(total_write_size));
    rotation_announced = 1;
    if (rotation_must_wait(current_location))
        return 0;
    close_outputs();
    rotate_all_files(current_location);
    total_write_size = 0;
    rotation_announced = 0;
    reopen_working_set();
    budget_check(current_location);
    return 1;
}

// Also while writing is held: on a full storage the rotation is what gives
// the vacuum backups to remove.
int rotate_when_due(void)
{
    return channels[CH_MAIN].out_fd >= 0 && rotate_at_limit();
}

// 1 when a write to the channel's file is to be tried now. A working log
// set left closed (its reopen after a rotation, or after a move that could
// go nowhere, failed) is opened again first.
static int may_write(int index)
{
    if (writing_held())
        return 0;
    return channels[index].out_fd >= 0 || reopen_working_set() == 0;
}

static int rest_waits(int index)
{
    return straight_rest.text != nullptr && straight_rest.index == index;
}

static void release_straight_rest(void)
{
    free(const_cast<char *>(straight_rest.text));
    straight_rest = {nullptr, 0, 0, -1};
}

int channel_text_waits(int index)
{
    const LogChannel &ch = channels[index];
    return ch.write_pos - ch.buf_start > 0 || rest_waits(index);
}

// Asked after every flush: the one rest, then the buffers.
int text_waits(void)
{
    if (straight_rest.text != nullptr && channels[straight_rest.index].buf_start != nullptr)
        return 1;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        const LogChannel &ch = channels[i];
        if (ch.buf_start != nullptr && ch.write_pos - ch.buf_start > 0)
            return 1;
    }
    return 0;
}

static int finish_straight_rest(int index)
{
    if (!rest_waits(index))
        return 0;
    StraightRest &rest = straight_rest;
    rest.done += write_out(index, rest.text + rest.done, rest.len - rest.done);
    if (rest.done < rest.len)
        return -1;
    release_straight_rest();
    rotate_at_limit();
    return 0;
}

static int write_buffer(int index)
{
    LogChannel &ch = channels[index];
    ptrdiff_t len = ch.write_pos - ch.buf_start;
    if (len <= 0)
        return 0;
    if (!may_write(index))   // a rotation after the straight rest left the set closed
        return -1;
    size_t done = write_out(index, ch.buf_start, size_t(len));
    if (done < size_t(len)) {
        memmove(ch.buf_start, ch.buf_start + done, size_t(len) - done);
        ch.write_pos = ch.buf_start + (size_t(len) - done);
        return -1;
    }
    ch.write_pos = ch.buf_start;
    rotate_at_limit();
    return 0;
}

int flush_channel(int index)
{
    LogChannel &ch = channels[index];
    if (ch.buf_start == nullptr || !channel_text_waits(index))
        return -1;
    if (!may_write(index) || finish_straight_rest(index) < 0)
        return -1;
    return write_buffer(index);
}

// Writing has gone on once nothing waits and the working log set is open.
void flush_all_channels(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channel_text_waits(i))   // most flushes find one or two channels with text
            flush_channel(i);
    }
    if (!text_waits() && channels[CH_MAIN].out_fd >= 0)
        note_writing_resumed();
    note_streams_stored();
}

// The text is kept whole while writing is held or the working log set is
// closed, and its rest when the write stops part-way; it is dropped only
// when another rest still waits.
int write_straight(int index, const char *text, size_t len)
{
    if (straight_rest.text != nullptr) {
        count_lost_text(len);
        return -1;
    }
    size_t done = may_write(index) ? write_out(index, text, len) : 0;
    if (done < len) {
        straight_rest = {text, len, done, index};
        return TEXT_KEPT;
    }
    rotate_at_limit();
    return 0;
}
