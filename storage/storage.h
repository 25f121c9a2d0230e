// Storage management: the boot location, volume daemon messages and moving
// the working log set between locations.
#pragma once

#include <stddef.h>

#include "common/morvex.h"

constexpr int VOLD_READ_SIZE = 4096;
constexpr size_t VOLD_MESSAGE_MAX = 4095;   // longest broadcast taken, its NUL not counted

// boot location (boot_location.cpp)
int morvex_io_boot_finish(void);
int location_writable(StorageLocation loc);

// volume messages (volume_events.cpp)
int mount_point_matches(StorageLocation loc, const char *message);
int volume_mounted(StorageLocation loc, const char *message);
int volume_unmounting(StorageLocation loc, const char *message);
int volume_bad_removal(StorageLocation loc, const char *message);
void react_to_volume_message(const char *message);
// Feeds bytes read from the volume daemon; `deliver` gets each broadcast
// once its NUL has come. reset_volume_messages forgets a broadcast begun on
// an earlier connection.
void take_volume_bytes(const char *bytes, size_t n, void (*deliver)(const char *message));
void reset_volume_messages(void);
// Reads and acts on what the volume daemon sent; -1 once its connection has
// ended (the end of its stream, or a read that failed), for the caller to
// close it.
int handle_volume_message(void);
void leave_card(StorageLocation card);

// moving the working log set (switch.cpp)
StorageLocation switch_location(StorageLocation from, StorageLocation to);
void copy_current_logs(StorageLocation from, StorageLocation to);
// Finishes a carry onto `to` that a kill or a power loss cut short, before
// anything else is done there: at the start, before any location is
// archived, or when the card is mounted later.
enum CarrySettling : int {
    SETTLE_AT_START = 0,
    SETTLE_AT_MOUNT = 1,
};
void settle_carry(StorageLocation to, CarrySettling when);
