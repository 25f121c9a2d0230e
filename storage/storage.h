// Storage management: where logging is and where it starts, what the volume
// daemon's broadcasts do to it, and carrying the working files along when
// it moves.
#pragma once

#include <stddef.h>

#include "common/morvex.h"

constexpr int VOLD_READ_SIZE = 4096;
constexpr size_t VOLD_MESSAGE_MAX = 4095;   // longest broadcast taken, its NUL not counted

// where logging is (location.cpp)
// The location after `loc` in the fall-back order (its table is in
// location.cpp); internal storage, the last, for itself.
StorageLocation fallback_of(StorageLocation loc);
// 1 when `loc` comes before `other` in the fall-back order, else 0.
int ranks_above(StorageLocation loc, StorageLocation other);
// Opens the working log set in `loc`, and logging is there from now on: 0,
// or -1 with no file of the set open and the location as it was. Nothing
// else sets current_location.
int open_logging_in(StorageLocation loc);
// Moves the working log set to `to`; where it cannot be opened, it opens
// again where it was, and that is said. Where logging is afterwards.
StorageLocation move_logging(StorageLocation to);
// Moves logging off `loc` down the fall-back order, as far as it takes;
// nothing when it is not there.
void fall_back_from(StorageLocation loc);

// boot location (boot_location.cpp)
// Opens the working log set in the preferred location, or the first one
// down the fall-back order that takes it: 0, or -1 when not even internal
// storage does.
int morvex_io_boot_finish(void);
int location_writable(StorageLocation loc);

// what the volume messages do (volume_events.cpp)
int mount_point_matches(StorageLocation loc, const char *message);
int volume_mounted(StorageLocation loc, const char *message);
int volume_unmounting(StorageLocation loc, const char *message);
int volume_bad_removal(StorageLocation loc, const char *message);
void react_to_volume_message(const char *message);
void leave_card(StorageLocation card);
// A card mounted, however that was learnt (leave_card for one gone).
void card_mounted_now(StorageLocation card);

// the volume daemon's byte stream (volume_stream.cpp)
// Feeds bytes read from the volume daemon; `deliver` gets each broadcast
// once its NUL has come. reset_volume_messages forgets a broadcast begun on
// an earlier connection.
void take_volume_bytes(const char *bytes, size_t n, void (*deliver)(const char *message));
void reset_volume_messages(void);
// Reads and acts on what the volume daemon sent; -1 once its connection has
// ended (the end of its stream, or a read that failed), for the caller to
// close it.
int handle_volume_message(void);

// the mount table as the source of storage events (mount_table.cpp)
// Opens /proc/self/mountinfo and notes the cards mounted now; -1 when it
// cannot be read. handle_mount_table reads it again and acts on the cards
// that came or went since.
int open_mount_table(void);
int handle_mount_table(int fd);

// carrying the working files to another location (switch.cpp)
void copy_current_logs(StorageLocation from, StorageLocation to);
// Finishes a carry onto `to` that a kill or a power loss cut short, before
// anything else is done there: at the start, before any location is
// archived, or when the card is mounted later.
enum CarrySettling : int {
    SETTLE_AT_START = 0,
    SETTLE_AT_MOUNT = 1,
};
void settle_carry(StorageLocation to, CarrySettling when);
