// The process-wide records of the daemon and the names every subsystem shares.
// All state is declared here, created during start-up and kept until exit;
// each record is defined by the subsystem that owns it. This header sits
// below core/, collect/, files/ and storage/: they include it, it includes
// only the platform.
//
// What a routine returns, in every subsystem:
// - a routine that acts returns 0 when it worked and -1 when it did not, or
//   a value that is never negative (a descriptor, a count of what it did:
//   0 when nothing was due) in place of the 0; one that does several like
//   steps goes on after a failed step and returns -1 at the end, never a
//   sum of failures;
// - a predicate answers a yes-or-no question, is named as the question
//   (is_..., ..._holds, ..._ok, fits, over_budget) and returns 1 or 0 as an
//   int;
// - only the compression child's work returns an errno value, since its
//   exit status carries it: its routines return ErrnoValue, 0 when the job
//   was done.
#pragma once

#include <poll.h>
#include <stdint.h>

#include <array>

#include "platform/liblog.h"

// 0, or the errno value of what failed.
using ErrnoValue = int;

constexpr const char *MORVEX_TAG = "morvex";
constexpr int MORVEX_PATH_MAX = 255;        // every path buffer; longer paths are cut
constexpr int MORVEX_WIPE_PATH_MAX = 1024;  // the start-up wipe's path buffer

// ---- storage locations ----------------------------------------------------

enum StorageLocation : int {
    LOC_INTERNAL = 0,    // "/data"
    LOC_EXTERNAL = 1,    // $EXTERNAL_STORAGE
    LOC_SECONDARY = 2,   // first element of $SECONDARY_STORAGE
};
constexpr int LOC_COUNT = 3;

// Root and log directory ("<root>/logger") of each location; null where the
// location does not exist. Built once by init_storage_roots.
extern char *storage_roots[LOC_COUNT];
extern char *log_dirs[LOC_COUNT];

// Where the working log set is open; storage/location.cpp alone sets it.
extern StorageLocation current_location;

// ---- configuration --------------------------------------------------------

// A share of a file system: a number of MiB, or a percentage of its size.
struct StorageShare {
    int32_t amount;
    int percent;   // 1: `amount` is a percentage of the file system
};

struct DaemonConfig {
    const char *collect_letters;  // -c
    const char *format_name;      // -f
    int32_t set_size_mb;          // -s
    int32_t backup_sets;          // -b
    int sequential_move;          // -q
    int use_secondary;            // -x
    StorageShare max_use;         // -m: the most a log directory takes
    StorageShare keep_free;       // -k: the least its file system keeps free
};
extern DaemonConfig config;

// The location the configuration asks for: the secondary card when -x is
// set, else internal storage (storage/location.cpp).
StorageLocation preferred_location(void);

extern AndroidLogFormat *log_format;
extern EventTagMap *event_tag_map;
extern volatile int32_t reconfig_requested;
extern volatile int32_t terminate_requested;

// ---- channels -------------------------------------------------------------

enum ChannelIndex : int {
    CH_MAIN = 0,
    CH_RADIO = 1,
    CH_EVENTS = 2,
    CH_SYSTEM = 3,
    CH_CRASH = 4,    // the log service's crash buffer: its index is its log id
    CH_KERNEL = 5,
    CH_VOLD = 6,
};
constexpr int LOG_CHANNEL_COUNT = 6;   // channels with a source, a buffer and a file
constexpr int CHANNEL_COUNT = 7;

struct LogChannel {
    int out_fd;        // output file in the working log set; -1 closed
    int enabled;       // selected for collection (always 1 for CH_VOLD)
    char *write_pos;   // next free byte of the channel buffer
    char *buf_start;   // start of the channel buffer; null for CH_VOLD
};

extern std::array<LogChannel, CHANNEL_COUNT> channels;

// ---- input sources --------------------------------------------------------

// Everything the event loop waits on, one record per descriptor: each log
// channel's source at the channel's index, the storage events (the volume
// daemon's connection, or the mount table) at CH_VOLD, and the wall clock's
// watch at SRC_CLOCK. Whoever opens a source stores its descriptor here
// together with its handlers (collect/log_sources.cpp,
// core/storage_source.cpp, core/time_anchor.cpp), through set_source; the
// loop keeps its poll set built from this table, builds it again once the
// table changed, hands what the wait reported to the handlers, and is the
// one that closes a source, once its input ended (core/event_loop.cpp). It
// knows no kind of source: a new one is a new entry with handlers of its
// own.
struct SourceHandlers {
    short events;                 // what the wait asks for while the source is open
    short ends;                   // returned events that end its input
    int is_input;                 // 0: a wake of it is no input (taken first, see dispatch_sources)
    int (*paused)(int index);     // 1 while it is left out of the wait; null: never
    int (*read)(int index);       // takes what is readable; -1 when its input ended
    void (*ended)(int index);     // its input ended, before the close; null: nothing to do
    void (*drain)(int index);     // what it still holds, at the end of the process; null: nothing
};

struct InputSource {
    int in_fd;                          // the input descriptor; -1 closed
    const SourceHandlers *handlers;     // set together with in_fd when it is opened
};

constexpr int SRC_CLOCK = CHANNEL_COUNT;
constexpr int SOURCE_COUNT = CHANNEL_COUNT + 1;
extern std::array<InputSource, SOURCE_COUNT> sources;

// Counts the changes of the source table, and of the channels collected:
// what is kept from them between passes (the poll set, the sources that
// wait to be opened again) is looked at again only when this moved.
extern uint32_t source_table_changes;

// Every record of the table is set here, opened or closed.
inline void set_source(int index, int fd, const SourceHandlers *handlers)
{
    sources[index] = {fd, handlers};
    source_table_changes++;
}

// ---- time anchor ----------------------------------------------------------

// Why the next time anchor is written: the loop writes one at the end of a
// pass where this is not ANCHOR_NONE (core/time_anchor.cpp), so that every
// main file holds one that ties its line times to the boot and its clocks.
enum AnchorReason : int {
    ANCHOR_NONE = 0,
    ANCHOR_START,
    ANCHOR_RECONFIG,
    ANCHOR_ROTATION,
    ANCHOR_CLOCK_STEP,
    ANCHOR_MOVE,   // logging went on in another location
};
extern AnchorReason time_anchor_due;

struct ChannelName {
    const char *text;
};
// Fixed device path of each log source. The file name of its output and
// its letter are the stored layout's (files/files.h).
constexpr std::array<ChannelName, LOG_CHANNEL_COUNT> channel_source_paths = {{
    {"/dev/log/main"}, {"/dev/log/radio"}, {"/dev/log/events"}, {"/dev/log/system"}, {""}, {"/proc/kmsg"},
}};

// Whether this platform has a channel's source at all: the crash buffer is
// the log service's alone, so where the logger devices are there is no
// crash file, no backup of one and nothing of it to archive or carry. Every
// loop over the output files asks here. Settled once at start, before
// storage is touched (collect/log_sources.cpp).
extern int crash_buffer_present;
inline int channel_present(int index)
{
    return index != CH_CRASH || crash_buffer_present;
}
// The channels present, one bit each.
inline uint32_t present_channels(void)
{
    uint32_t mask = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        mask |= uint32_t(channel_present(i)) << i;
    return mask;
}

// ---- write faults ---------------------------------------------------------

// What a failed write to the working log set leaves behind. Log collection
// records it and keeps the text; the event loop moves logging off a card
// whose writes fail (the move belongs to storage management, which log
// collection does not reach).
struct StorageFault {
    int error;                  // errno of the failure in force; 0 while writing works
    StorageLocation location;   // where that write failed
    int leave_card;             // 1: the card at `location` must be left, then the buffers flushed
    uint64_t lost_bytes;        // log text dropped since the failure began
};
extern StorageFault storage_fault;
