// The room a log directory's file system has for the log user. The daemon
// writes as user log, never as root: the blocks an ext4 file system keeps
// for root are no room for it, and freeing files while the file system is
// filled into that reserve gives the daemon nothing.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "files/files.h"

// The reserve of each location's file system, as last seen while it had
// room for the log user: a full one shows only that the reserve is at least
// what is free. 0 until seen (tmpfs and FAT cards have none).
static uint64_t seen_reserve[LOC_COUNT];

int room_of(StorageLocation loc, int fd, RoomFigures *room)
{
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0 || fs.f_frsize == 0)
        return -1;
    // 32 bits wide each on the device; their products are not.
    uint64_t free_blocks = uint64_t(fs.f_bfree);
    uint64_t usable = uint64_t(fs.f_bavail) < free_blocks ? uint64_t(fs.f_bavail) : free_blocks;
    uint64_t reserve = free_blocks - usable;
    if (static_cast<unsigned>(loc) < LOC_COUNT) {
        if (usable > 0)
            seen_reserve[loc] = reserve;
        else if (seen_reserve[loc] > reserve)
            reserve = seen_reserve[loc];
    }
    *room = {uint64_t(fs.f_frsize), uint64_t(fs.f_blocks), free_blocks, reserve};
    return 0;
}

// Whole blocks only: a part of a block gives nothing.
uint64_t room_after(const RoomFigures &room, uint64_t freed)
{
    if (room.block_size == 0)
        return 0;
    uint64_t free_after = room.free_blocks + freed / room.block_size;
    return free_after > room.reserved_blocks ? (free_after - room.reserved_blocks) * room.block_size : 0;
}

uint64_t bytes_freed_by(const struct stat &st)
{
    if (st.st_nlink > 1 || st.st_blocks <= 0)
        return 0;
    return uint64_t(st.st_blocks) * 512;
}
