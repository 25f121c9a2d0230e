// Where logging is: the location the configuration asks for, the order in
// which logging falls back from one location to the next, and the routines
// that open the working log set in a location. open_logging_in is the one
// writer of current_location; the boot choice, the volume events and the
// reconfiguration ask here to move logging.
#include "files/files.h"
#include "storage/storage.h"

StorageLocation current_location = LOC_INTERNAL;

StorageLocation preferred_location(void)
{
    return config.use_secondary ? LOC_SECONDARY : LOC_INTERNAL;
}

// Where logging goes when a location cannot take it or is left: each
// location falls back to the one after it here, and internal storage,
// which is always there, is the last.
static constexpr StorageLocation fall_back_order[LOC_COUNT] = {LOC_SECONDARY, LOC_EXTERNAL, LOC_INTERNAL};

static int rank_of(StorageLocation loc)
{
    for (int rank = 0; rank < LOC_COUNT; rank++) {
        if (fall_back_order[rank] == loc)
            return rank;
    }
    return LOC_COUNT;
}

StorageLocation fallback_of(StorageLocation loc)
{
    int next = rank_of(loc) + 1;
    return next < LOC_COUNT ? fall_back_order[next] : LOC_INTERNAL;
}

int ranks_above(StorageLocation loc, StorageLocation other)
{
    return rank_of(loc) < rank_of(other);
}

int open_logging_in(StorageLocation loc)
{
    if (morvex_output_setup(loc) != 0)
        return -1;
    current_location = loc;
    return 0;
}

// A location that cannot take the set leaves logging where it was, in a set
// opened there again.
StorageLocation move_logging(StorageLocation to)
{
    StorageLocation from = current_location;
    close_outputs();
    if (open_logging_in(to) == 0) {
        if (from != to)
            prune_drop(from);   // the next archive of it prunes again
        return to;
    }
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "morvex_output_setup in %s failed.", shown_log_dir(to));
    morvex_output_setup(from);
    return from;
}

// Each location below the one left is tried in turn until logging has
// moved; internal storage is the last.
void fall_back_from(StorageLocation loc)
{
    StorageLocation next = loc;
    while (current_location == loc && next != LOC_INTERNAL) {
        next = fallback_of(next);
        move_logging(next);
    }
}
