// Size rotation: each working file becomes backup.0.F, compressed into
// backup.0.F.gz in the background, and the older backups of F move up by one
// number. Closing, renaming and reopening take the loop a moment; only the
// compression runs apart from it, and a rotation never waits for one: while
// a compression still holds a backup that the rotation would shift, the
// caller puts the rotation off (rotation_must_wait) and the working files
// go on growing until the loop finds it free.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>  // qsort
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/compress_queue.h"
#include "files/deflate.h"
#include "files/files_testing.h"
#include "platform/clock.h"

// One count for all five files and all locations, never reset. A backup
// numbered at or above the count when its file is rotated is none this run
// made, and stays where it is.
int32_t backup_counter = 0;
int32_t compression_waits = 0;

// A backup is compressed, or still plain when its compression failed or
// was cut short by the end of an earlier run; both move up alike, so that a
// plain one is never overwritten by the next backup of its number.
static constexpr int backup_forms[] = {FORM_COMPRESSED, FORM_PLAIN};
static constexpr int BACKUP_FORMS = 2;

// Every name below the log directory is taken relative to its descriptor.
static int backup_name(char *out, int32_t n, int file, int form)
{
    return format_backup_name(out, MORVEX_PATH_MAX, n, file, backup_forms[form]);
}

// A host run may start the count where a long uptime leaves it
// (host_seams.cpp); it is taken at the first rotation, and only to raise
// the count.
static void counter_from_host_setting(void)
{
    static int taken_once = 0;
    int32_t start = backup_counter_start();
    if (!taken_once && start > backup_counter)
        backup_counter = start;
    taken_once = 1;
}

// ---- the shift -------------------------------------------------------------

// The backups a rotation moves up, found by one read of the directory: only
// the names that exist cost a rename, whatever the count has grown to.
struct FoundBackup {
    int32_t number;
    uint8_t file;   // channel index
    uint8_t form;   // index into backup_forms
};
// Far more than a log directory holds in the normal course; a directory
// with more is shifted number by number up to its highest backup instead.
static constexpr int FOUND_BACKUPS_MAX = 4096;
static FoundBackup found_backups[FOUND_BACKUPS_MAX];

struct ShiftPlan {
    uint32_t files;                                     // the files rotated
    int32_t bound[LOG_CHANNEL_COUNT];                   // numbers below it move
    int32_t highest[LOG_CHANNEL_COUNT][BACKUP_FORMS];   // -1: none
    int count;                                          // found_backups in use
    int overflowed;                                     // more than it holds
};

// Only the names this rotation gives a backup are shifted: a name such as
// backup.007.F, whose number is written otherwise, is none of them.
static int rotation_form(const StoredName &name)
{
    if (name.kind != NAME_BACKUP || name.number < 0 || (name.digits[0] == '0' && name.digit_len > 1))
        return -1;
    for (int form = 0; form < BACKUP_FORMS; form++) {
        if (backup_forms[form] == name.form)
            return form;
    }
    return -1;
}

static int note_backup(const DirEntry &entry, void *context)
{
    ShiftPlan *plan = static_cast<ShiftPlan *>(context);
    int form = rotation_form(entry.file);
    int file = entry.file.stream;
    if (form < 0 || (plan->files & (1u << file)) == 0 || entry.file.number >= plan->bound[file])
        return 0;
    int32_t n = int32_t(entry.file.number);
    if (n > plan->highest[file][form])
        plan->highest[file][form] = n;
    if (plan->count < FOUND_BACKUPS_MAX)
        found_backups[plan->count++] = {n, uint8_t(file), uint8_t(form)};
    else
        plan->overflowed = 1;
    return 0;
}

// 0 once the directory has been read, -1 when it cannot be.
static int find_backups(int dir_fd, ShiftPlan *plan)
{
    return walk_dir_at(dir_fd, note_backup, plan);
}

static int higher_first(const void *a, const void *b)
{
    int32_t x = static_cast<const FoundBackup *>(a)->number;
    int32_t y = static_cast<const FoundBackup *>(b)->number;
    return x > y ? -1 : x < y ? 1 : 0;
}

// Per file and form: a backup whose rename fails for any reason but a
// missing name stays where it is, and then so does every lower one of its
// form: renamed, each would land on the one above and it would be lost.
struct ShiftState {
    int stuck[LOG_CHANNEL_COUNT][BACKUP_FORMS];
    int failed[LOG_CHANNEL_COUNT];
};

static void move_up(int dir_fd, int32_t n, int file, int form, ShiftState *state)
{
    if (state->stuck[file][form])
        return;
    char from[MORVEX_PATH_MAX];
    char to[MORVEX_PATH_MAX];
    if (backup_name(from, n, file, form) != 0 || backup_name(to, n + 1, file, form) != 0 ||
        renameat(dir_fd, from, dir_fd, to) != 0) {
        state->failed[file] = 1;
        state->stuck[file][form] = errno != ENOENT;
    }
}

// Moves every backup of the plan's files one number up, the highest first
// so that each rename lands on the number the previous one has just freed.
static void shift_backups(int dir_fd, const ShiftPlan &plan, ShiftState *state)
{
    if (!plan.overflowed) {
        qsort(found_backups, size_t(plan.count), sizeof found_backups[0], higher_first);
        for (int i = 0; i < plan.count; i++)
            move_up(dir_fd, found_backups[i].number, found_backups[i].file, found_backups[i].form, state);
        return;
    }
    for (int file = 0; file < LOG_CHANNEL_COUNT; file++) {
        for (int form = 0; form < BACKUP_FORMS; form++) {
            for (int32_t n = plan.highest[file][form]; n >= 0; n--)
                move_up(dir_fd, n, file, form, state);
        }
    }
}

// ---- putting a rotation off ------------------------------------------------

struct RotationWait {
    int64_t since_ms;   // -1: none is put off
    uint32_t files;     // the files whose backups were held meanwhile
    int32_t loc;
};
static RotationWait rotation_wait = {-1, 0, -1};

static uint32_t held_files(const char *dir)
{
    uint32_t held = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (compression_holds_backup(dir, channel_file_names[i].text))
            held |= 1u << i;
    }
    return held;
}

int rotation_must_wait(StorageLocation loc)
{
    const char *dir = log_dir_of(loc);
    if (dir == nullptr || queued_jobs(-1) == 0)
        return 0;
    uint32_t held = held_files(dir);
    if (held == 0)
        return 0;
    if (rotation_wait.since_ms < 0 || rotation_wait.loc != loc)
        rotation_wait = {monotonic_ms(), 0, loc};
    rotation_wait.files |= held;
    return 1;
}

// A rotation put off for a compression says so once it goes ahead, for
// each of its files that waited. One put off in another location is moot:
// logging has moved on from there.
static void report_wait(StorageLocation loc, const char *dir, uint32_t files)
{
    RotationWait wait = rotation_wait;
    rotation_wait = {-1, 0, -1};
    if (wait.since_ms < 0 || wait.loc != loc)
        return;
    long waited = long(monotonic_ms() - wait.since_ms);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if ((wait.files & files & (1u << i)) == 0)
            continue;
        if (compression_waits < INT32_MAX)
            compression_waits++;
        __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG,
                            "rotation of %s/%s waited %ld ms for its last compression (%d waits)", dir,
                            channel_file_names[i].text, waited, int(compression_waits));
    }
}

// ---- the rotation ----------------------------------------------------------

// 1 when anything at all has the name `name` in the directory, else 0.
static int exists_at(int dir_fd, const char *name)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A backup of nothing, as the working files of streams that are not
// collected always are, needs no compression child: its .gz of 20 bytes is
// written here, in the child's order (under the temporary name, synced,
// renamed into place, then the source removed). The sync is the one the
// child would make: without it a power loss after a later sync of the
// directory could leave the name with no bytes behind it, a .gz no reader
// takes. Whichever of the names a power loss leaves, the next start settles
// them. -1 when the file is not empty, or the .gz could not be made: the
// child then compresses it as any other.
static int store_empty_backup(int dir_fd, const char *name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return -1;
    char temp[MORVEX_PATH_MAX];
    char compressed[MORVEX_PATH_MAX];
    if (format_form_name(temp, sizeof temp, name, FORM_TEMPORARY) != 0 ||
        format_form_name(compressed, sizeof compressed, name, FORM_COMPRESSED) != 0)
        return -1;
    if (unlinkat(dir_fd, temp, 0) != 0 && errno != ENOENT)
        return -1;
    int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, COMPRESSED_MODE);
    if (fd < 0)
        return -1;
    fchmod(fd, COMPRESSED_MODE);
    unsigned char nothing[GZIP_NOTHING_BYTES];
    gzip_nothing(nothing, st.st_mtime);
    int written = write_all(fd, nothing, sizeof nothing);
    if (written == 0 && fdatasync(fd) != 0 && errno != EINVAL)
        written = -1;
    if (close(fd) != 0 || written != 0 || renameat(dir_fd, temp, dir_fd, compressed) != 0) {
        unlinkat(dir_fd, temp, 0);
        return -1;
    }
    unlinkat(dir_fd, name, 0);
    return 0;
}

// The working file becomes backup 0 and is queued for compression. Backup
// 0 in either form still there is one that could not move up (or was never
// the daemon's): renamed or compressed onto, it would be lost. The working
// file is then kept, to be reopened and appended to, and so it is when its
// own rename fails.
static int make_backup_zero(int dir_fd, const char *dir, int file)
{
    const char *name = channel_file_names[file].text;
    char fresh[MORVEX_PATH_MAX];
    char fresh_compressed[MORVEX_PATH_MAX];
    char fresh_path[MORVEX_PATH_MAX];
    format_backup_name(fresh, sizeof fresh, 0, file, FORM_PLAIN);
    format_backup_name(fresh_compressed, sizeof fresh_compressed, 0, file, FORM_COMPRESSED);
    if (exists_at(dir_fd, fresh) || exists_at(dir_fd, fresh_compressed))
        return -1;
    if (renameat(dir_fd, name, dir_fd, fresh) != 0)
        return -1;
    if (store_empty_backup(dir_fd, fresh) == 0)
        return 0;
    join_path(fresh_path, dir, fresh);
    compress_file(fresh_path);
    return 0;
}

// Rotates the files of the mask in channel order; 0, or -1 when one of them
// could not be rotated (the others still are). A file whose backups a compression still holds is not rotated (its
// working file is reopened and appended to): nothing is renamed under a
// compression.
static int rotate_files(StorageLocation loc, uint32_t files)
{
    const char *log_dir = log_dir_of(loc);
    if (log_dir == nullptr)
        return -1;
    char dir[MORVEX_PATH_MAX];
    format_path(dir, "%s", log_dir);
    int dir_fd = open_log_dir(loc, 0);
    if (dir_fd < 0)
        return -1;
    counter_from_host_setting();
    report_wait(loc, dir, files);

    ShiftPlan plan = {};
    int result = 0;
    int32_t counter = backup_counter;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        for (int form = 0; form < BACKUP_FORMS; form++)
            plan.highest[i][form] = -1;
        if ((files & (1u << i)) == 0)
            continue;
        if (compression_holds_backup(dir, channel_file_names[i].text)) {
            result = -1;
            continue;
        }
        plan.files |= 1u << i;
        plan.bound[i] = counter;
        if (counter < INT32_MAX)
            counter++;
    }
    // A directory that cannot be read is shifted number by number, from
    // the highest one a backup could have.
    if (plan.files != 0 && find_backups(dir_fd, &plan) != 0) {
        plan.overflowed = 1;
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            for (int form = 0; form < BACKUP_FORMS; form++)
                plan.highest[i][form] = (plan.files & (1u << i)) != 0 ? plan.bound[i] - 1 : -1;
        }
    }
    ShiftState state = {};
    shift_backups(dir_fd, plan, &state);
    backup_counter = counter;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if ((plan.files & (1u << i)) != 0 && (make_backup_zero(dir_fd, dir, i) != 0 || state.failed[i]))
            result = -1;
    }
    close(dir_fd);
    return result;
}

int rotate_channel_file(int index, StorageLocation loc)
{
    if (static_cast<unsigned>(index) >= LOG_CHANNEL_COUNT || !channel_present(index) || log_dir_of(loc) == nullptr)
        return -1;
    return rotate_files(loc, 1u << index);
}

int rotate_all_files(StorageLocation loc)
{
    int result = rotate_files(loc, present_channels());
    time_anchor_due = ANCHOR_ROTATION;   // the new main file gets its own
    return result;
}
