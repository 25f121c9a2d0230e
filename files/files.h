// Log file management: the working log set, rotation, compression and the
// archive sets of earlier runs.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/morvex.h"
#include "files/layout.h"

// A channel's output is its stream's: the channel indices are the stream
// table's, and the names and letters below are the layout's own.
static_assert(STREAM_COUNT == LOG_CHANNEL_COUNT && int(STREAM_MAIN) == int(CH_MAIN) &&
                  int(STREAM_RADIO) == int(CH_RADIO) && int(STREAM_EVENTS) == int(CH_EVENTS) &&
                  int(STREAM_SYSTEM) == int(CH_SYSTEM) && int(STREAM_CRASH) == int(CH_CRASH) &&
                  int(STREAM_KERNEL) == int(CH_KERNEL),
              "channels and streams are numbered alike");
constexpr std::array<ChannelName, LOG_CHANNEL_COUNT> channel_names_of_streams(void)
{
    std::array<ChannelName, LOG_CHANNEL_COUNT> names = {};
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        names[size_t(i)] = {stream_table[i].file};
    return names;
}
constexpr std::array<char, LOG_CHANNEL_COUNT> letters_of_streams(void)
{
    std::array<char, LOG_CHANNEL_COUNT> letters = {};
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        letters[size_t(i)] = stream_table[i].letter;
    return letters;
}
// The working file of each channel, and its letter in -c.
constexpr std::array<ChannelName, LOG_CHANNEL_COUNT> channel_file_names = channel_names_of_streams();
constexpr std::array<char, LOG_CHANNEL_COUNT> channel_letters = letters_of_streams();

// Every directory the daemon makes: log directories and archive sets.
constexpr mode_t LOG_DIR_MODE = 0750;

constexpr int32_t INTERNAL_SIZE_LIMIT = 10485760;   // 10 MiB
constexpr int32_t REMOVABLE_SIZE_LIMIT = 52428800;  // 50 MiB
constexpr uint64_t LOW_SPACE_BYTES = 1073741824;    // 1 GiB
constexpr int32_t LOW_SPACE_BACKUP_SETS = 10;

extern int32_t backup_counter;

// What archiving has done in this process, archive.cpp's own record: each
// card is archived once, and a card found nearly full keeps the pruning of
// every card to LOW_SPACE_BACKUP_SETS from then on. Nothing else reads or
// writes it; what a call did, archive_location returns.
struct ArchiveRecord {
    uint32_t archived_mask;   // the cards archived, one bit each (archive.cpp)
    int32_t sets_kept;        // sets a card keeps; 0: the configured number (-b)
};
extern ArchiveRecord archive_record;

// paths (paths.cpp)
// The log directory of a location, or null when it has none (a location whose
// storage root is not set, or a value that names no location).
const char *log_dir_of(StorageLocation loc);
// The log directory as the daemon's messages name it: "(no log directory)"
// where there is none.
const char *shown_log_dir(StorageLocation loc);
// Every path is formatted into a buffer of MORVEX_PATH_MAX bytes and cut
// silently when longer. Both return 0, or -1 when the path had to be cut.
// The log directories are short enough at start for every name of the
// daemon's own below them to fit; a name read from a directory can be of
// any length, and whoever joins one must not act on a path that was cut.
int format_path(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
int join_path(char *out, const char *dir, const char *name);   // "dir/name"

// the working log set (output.cpp)
int morvex_output_setup(StorageLocation loc);
void close_outputs(void);
// 1 when a file of the open working log set is the file of its name in `dir`
// (the same file, whatever names lead to it), else 0.
int outputs_open_in(const char *dir);
// Writes all of `len` bytes, going on after an interrupted or short write;
// 0, or -1 with errno set (ENOSPC for a write that takes nothing).
int write_all(int fd, const void *data, size_t len);
// Whether two status records are of one file (whatever names lead to it).
int same_file(const struct stat &a, const struct stat &b);

// directory descriptors (log_dir.cpp)
// The log directory of a location, made first when `create` is set (and its
// parent synced), opened without following a link at any component of its
// path; a link on the way is reported and refused. The descriptor, or -1.
int open_log_dir(StorageLocation loc, int create);
// A directory by its path, no component followed when it is a link.
int open_dir_nofollow(const char *path);
// The directory `name` below `parent_fd`, which is no link.
int open_dir_at(int parent_fd, const char *name);
// Makes the directory `name` below `parent_fd` unless it is there, and syncs
// the parent when it made it: 0 once a directory (no link) has the name.
int make_dir_at(int parent_fd, const char *name);
// A listing of the directory at `dir_fd` from its first entry, on a
// descriptor of its own: closedir leaves `dir_fd` open. Null when it cannot
// be had.
DIR *list_dir_at(int dir_fd);
// fsync of a directory; a file system that cannot sync one counts as synced.
int sync_dir(int dir_fd);

// size rules (size_limit.cpp)
// The size limit of the working log set in a location: the bytes written to
// it since its last rotation that start the next one.
int32_t size_limit_for(StorageLocation loc);
// The limit of the working log set where it is open now.
int32_t morvex_logfile_max(void);

// rotation (rotation.cpp)
// 0, or -1 when a file could not be rotated; the other files still are.
int rotate_all_files(StorageLocation loc);
// Each file alone: rotate_channel_file (files_testing.h).
// 1 when a rotation of the working log set of `loc` is to be put off: a
// compression still holds a backup of one of its files, which a rotation
// would shift. The time from the first such answer to the rotation that
// follows is reported by it, for each file that was held, and counted.
int rotation_must_wait(StorageLocation loc);

// compression (compress_queue.cpp, and the layers of compress_queue.h): a
// child process of the daemon compresses one file after another into gzip
// files while the event loop goes on.
// Queues the compression of `path` into `path`.gz; a rotation's backups go
// before other work. 0, or -1 when it cannot be queued: with the queue full
// the file stays plain, which is reported, and recovery compresses it later.
int compress_file(const char *path);
// 1 while a compression is queued or running for `path` (it reads the file
// and writes its temporary and compressed forms, both held too), or for any
// file below the directory `path`; else 0. Nothing may rename, remove or
// overwrite such a file meanwhile.
int compression_holds(const char *path);
// Once every pass of the event loop: reaps the children that have ended,
// kills the one that has made no progress for the time-out (its file stays
// plain and is reported), starts the next job, and the recovery of what
// compressions of earlier runs left unfinished. Nothing in it waits.
void compression_tend(void);
// When the loop is to look at the running child's progress next (a time
// of monotonic_ms), or -1 while no child is watched.
int64_t compression_check_at(void);
// Drops every job, the running one too (its child is killed and not waited
// for): at the end of the daemon, which waits for no compression. The files
// stay plain, for the next start to compress; a rotation meanwhile has
// nothing to wait for, and leaves alone only the files of a killed child
// whose end has not been seen yet.
void compression_abandon(void);
// The same for the jobs below the directory `dir` alone: a card that
// logging leaves is free to be unmounted once its child has ended, which
// SIGKILL makes at once unless the card has stopped answering. Nothing
// touches the card after that, not the end of its child, nor recovery,
// until archiving asks for it again once the card is back. Returns how
// many were dropped.
int compression_abandon_in(const char *dir);

// the host-only seams (host_seams.cpp): what a test may ask for; a device
// has the values given here.
// The pause between the steps of archiving, pruning and carrying; none.
void storage_step_pause(void);
// The child's pause at each step of a compression, in milliseconds; 0.
int32_t compress_delay_ms(void);
// How long a child may make no progress before it is killed; 30 seconds.
int32_t compress_stall_ms(void);
// Where the rotation count starts; 0.
int32_t backup_counter_start(void);
// Whether the pruning put off at archiving waits; never.
int pruning_held(void);

// the figures of a log directory's file system (room.cpp)
struct RoomFigures {
    uint64_t block_size;
    uint64_t total_blocks;
    uint64_t free_blocks;       // reserved ones included
    uint64_t reserved_blocks;   // of free_blocks, those the log user cannot write to
};
// The figures of the file system that `fd` lies on. A file system that
// shows no room for the log user hides how deep in its reserve it is; the
// reserve last seen at the location (while it had room) is taken then. 0,
// or -1 when they cannot be read.
int room_of(StorageLocation loc, int fd, RoomFigures *room);
// Bytes the log user could write once `freed` more bytes are released.
uint64_t room_after(const RoomFigures &room, uint64_t freed);
// The bytes a file gives back when its name goes: none while another name
// keeps it.
uint64_t bytes_freed_by(const struct stat &st);

// making room on a full storage (vacuum.cpp)
struct VacuumStep {
    int32_t number;   // the backup number that went
    uint64_t bytes;   // what its files gave back
};
// Removes the backups of the highest number that has any to give (all
// streams alike); how many files went, 0 when none is left to remove.
int vacuum_oldest_backups(StorageLocation loc, VacuumStep *step = nullptr);
// For a write of `need` bytes to `fd` that found the storage full: removes
// the oldest backups, as few numbers as give the write room the log user
// can use, and none when all of them together would not; the sets that
// pruning has left to remove go before them. How many files and sets
// went.
int vacuum_for_write(StorageLocation loc, int fd, size_t need);
// The number N of a rotation backup's name, backup.N.F or backup.N.F.gz for
// a stream's working file F; -1 for every other name, and for a number
// above INT32_MAX (log_names.cpp).
int backup_number(const char *name);

// the storage budget (budget.cpp): the most a log directory takes, and the
// least its file system keeps free.
// A percentage of the file system that the log directory may take stops
// here; a number of MiB is taken as it is. 512 MiB keep some 200 rotations
// of internal storage (a 10 MiB set compresses to 2 to 3 MiB), weeks of a
// busy device's text, and are little enough for the smallest phones.
constexpr uint64_t MAX_USE_CAP_BYTES = 512ull * 1048576;
// Removes the oldest backups of the location's log directory, then its
// oldest archive sets, until the directory keeps to the budget with room
// for a whole working set; never a working file, nor anything a
// compression holds. Says what went and why.
void budget_check(StorageLocation loc);
// Checks again a location whose last check ended over the budget with
// files held by a compression, once none is held any more.
void budget_recheck(void);

// archive sets (archive.cpp)
// Moves what an earlier run left in the location's log directory into an
// archive set: internal storage at every call, a card once per process.
// 1 when this call took the directory's earlier run (into a set, or
// finding none there to take), 0 when it had nothing to do: the card was
// archived before, or the location has no log directory that opens.
int archive_location(StorageLocation loc);

// directory routines (dir_walk.cpp)
// "." or "..", which no walk of a directory acts on.
int is_dot_entry(const char *name);
// One entry of a directory walk, its name taken apart by the layout both as
// a file's and as an archive set's. Nothing is known of its type: a name on
// storage may be a link, a FIFO, anything.
struct DirEntry {
    int dir_fd;          // the directory walked, for the *at calls
    const char *name;
    StoredName file;
    StoredSet set;
};
// Called for each entry but "." and "..": 0 to go on, -1 to end the walk
// there (the visitor's context says why).
typedef int (*DirVisitor)(const DirEntry &entry, void *context);
// Every walk returns 0 once it has visited every entry, -1 when the
// directory cannot be listed or the visitor ended the walk.
// The directory at `dir_fd` from its first entry, on a descriptor of its
// own: `dir_fd` stays open.
int walk_dir_at(int dir_fd, DirVisitor visit, void *context);
// The directory at `fd`, which the walk takes and closes.
int walk_dir_fd(int fd, DirVisitor visit, void *context);
// `dir_fd` is the directory `dir` holding the sets.
int prune_archive_sets(int dir_fd, const char *dir, int32_t keep);
// The sets that pruning to `keep` takes, among those numbered below
// `below`, as far as one pass over the directory finds them: the lowest
// numbers first, at most PRUNE_BATCH_SETS of them by name, passed over when
// they stay (then the next one goes in a set's place). Every set counts,
// those that stay too.
constexpr int PRUNE_BATCH_SETS = 16;
struct PruneBatch {
    int32_t due;   // how many sets are still to go
    int count;     // names in the batch
    int next;      // the first that has not been tried
    int removed;   // of the batch, those that went
    char names[PRUNE_BATCH_SETS][256];
};
// How many sets are due (0: none), -1 when the directory cannot be read;
// `largest` (when not null) gets the highest set number of the directory.
int sets_due_for_pruning(int dir_fd, const char *dir, int64_t below, int32_t keep, PruneBatch *batch,
                         int32_t *largest);
// Removes the tree `name` below `parent_fd`, never following a link.
int remove_tree_at(int parent_fd, const char *name);
// One slice of such a removal, in the directory open at `dir_fd` (which
// stays open, wherever the directory is by then): at most `entries` of its
// entries go, each with what lies below it. 1 once every entry has been
// tried (the directory itself is then the caller's to remove), 0 when the
// slice ended with entries left, -1 when none of those it tried could go.
int remove_entries_at(int dir_fd, int entries);

// pruning put off until the sources are read (prune_later.cpp)
// The archive sets of a card's log directory beyond `keep` are pruned by the
// event loop, a slice per pass, so that archiving at start does not hold the
// first read for their removal. The sets numbered `below` or higher (the one
// just archived) are never taken. One location's pruning that is put off
// again replaces the earlier one, which is seen to afresh.
void prune_later(StorageLocation loc, int64_t below, int32_t keep, const PruneBatch &found);
// 1 while the location has pruning left, else 0.
int pruning_left(StorageLocation loc);
// One slice of the pruning left (the lowest location first); once per pass.
void prune_step(void);
// For the loop's wait: 0 while a slice is due, -1 while none is left, the
// milliseconds until the next look while a host run holds it.
int32_t prune_wait_ms(void);
// Everything left at `loc` is done at once (before the budget or a full
// storage takes anything); how many sets went.
int prune_now(StorageLocation loc);
// What is left at `loc` is given up (logging leaves it; a card may be on its
// way out): the next archive of it prunes again.
void prune_drop(StorageLocation loc);
