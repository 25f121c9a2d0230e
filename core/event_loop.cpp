// The event loop: the boot of storage and inputs, then one pass after another
// of reconfiguration, wait, flush or dispatch, and volume daemon reconnect.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "collect/collect.h"
#include "core/core.h"
#include "files/files.h"
#include "platform/cutils.h"
#include "storage/storage.h"

static void reconfigure(void)
{
    time_zone_setup(MORVEX_TAG);   // the user may have changed the zone since
    StorageLocation target = preferred_location();
    StorageLocation in_use = current_location;
    if (target != current_location) {
        take_back_open_kernel_line();   // so that no kernel line is cut by the move
        in_use = switch_location(current_location, target);
    }
    apply_config();
    current_location = in_use;
    morvex_logfile_max = size_limit_for(in_use);
    arm_log_sources();
}

// A card whose writes fail is left as its bad removal would leave it, and
// what the buffers hold is written at the new place at once. Each move goes
// down the fall-back order, so the tries end; one that found nowhere to go
// is tried again after the next failed write. The write error's report said
// that logging leaves the card: when it could not, that is said too, once
// until writing goes on or a leave succeeds.
static int stuck_reported = 0;

static void leave_failing_card(void)
{
    if (storage_fault.error == 0)
        stuck_reported = 0;
    for (int tries = 0; storage_fault.leave_card && tries < LOC_COUNT; tries++) {
        StorageLocation card = storage_fault.location;
        storage_fault.leave_card = 0;
        take_back_open_kernel_line();
        leave_card(card);
        if (current_location != card) {
            stuck_reported = 0;
        } else if (!stuck_reported) {
            __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG,
                                "No other storage takes the log files: logging stays in %s, log text waits in memory",
                                shown_log_dir(card));
            stuck_reported = 1;
        }
        flush_buffers_now();
    }
}

// Everything the daemon has taken from its sources reaches the files before
// it exits: what the open sources still hold is read once more, and every
// buffer is written out, off a card that fails on the way. No compression
// is waited for, not even by a rotation that the last writes start.
[[noreturn]] static void finish(void)
{
    compression_abandon();
    for (int round = 0; round <= LOC_COUNT; round++) {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            if (channels[i].in_fd >= 0 && channels[i].enabled == 1)
                drain_log_source(i);
        }
        retry_writing_now();
        flush_all_channels();
        if (!storage_fault.leave_card)
            break;
        leave_failing_card();
    }
    fflush(nullptr);
    exit(1);
}

// A log source that hung up is read to its end first: what it still holds
// is gone once it is closed.
static void close_input(int index)
{
    if (index == CH_VOLD)
        volume_connection_ended();
    else
        drain_hung_up_source(index);
    close(channels[index].in_fd);
    channels[index].in_fd = -1;
    clear_poll_slot(index);
}

static void dispatch(int count)
{
    for (int i = 0; count > 0 && i < CHANNEL_COUNT; i++) {
        short events = poll_set[i].revents;
        if (events == 0)
            continue;
        int ended = 0;
        if (events & (POLLIN | POLLPRI)) {
            ended = handle_channel_input(i) < 0;
            poll_set[i].revents &= ~(POLLIN | POLLPRI);
        }
        if (ended || (poll_set[i].revents & (POLLERR | POLLHUP)))
            close_input(i);
        count--;
    }
}

static void run_one_pass(void)
{
    if (__atomic_swap(0, &reconfig_requested) == 1) {
        reconfigure();
        time_anchor_due = ANCHOR_RECONFIG;
    }
    compression_tend();
    if (rotate_when_due())
        compression_tend();   // its backups start compressing before the wait
    arm_log_sources();
    time_anchor_tend();   // before the wait, which may be long
    int count = wait_for_input();
    take_pending_requests();
    if (terminate_requested)
        finish();
    // a wake of the clock watch alone is no input: it neither flushes nor
    // puts the flush off
    int clock_set = count > 0 && poll_set[SLOT_CLOCK].revents != 0;
    if (clock_set)
        clock_watch_take();
    int restart = count - clock_set > 0;
    if (count == 0 && flush_time_over()) {
        flush_on_timeout();
        restart = 1;
    } else if (count - clock_set > 0) {
        dispatch(count - clock_set);
    }
    retry_for_waiting_sources();
    reopen_log_sources();
    leave_failing_card();
    reconnect_volume_daemon();
    track_flush_window(restart);
}

static void close_all_channels(void)
{
    for (int i = 0; i < CHANNEL_COUNT; i++) {
        clear_poll_slot(i);
        if (channels[i].in_fd >= 0)
            close(channels[i].in_fd);
        channels[i].in_fd = -1;
        if (channels[i].out_fd >= 0)   // descriptor 0 too, when stdin was closed at start
            close(channels[i].out_fd);
        channels[i].out_fd = -1;
    }
}

static int boot_storage_and_inputs(void)
{
    settle_carry(LOC_SECONDARY, SETTLE_AT_START);
    settle_carry(LOC_EXTERNAL, SETTLE_AT_START);
    archive_location(LOC_SECONDARY);
    archive_location(LOC_INTERNAL);
    apply_config();
    int location = morvex_io_boot_finish();
    int sources = open_sources();
    if (location < 0 || sources < 0) {
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Error in morvex setup.\n");
        close_all_channels();
        return -1;
    }
    return 0;
}

void run_event_loop(void)
{
    if (boot_storage_and_inputs() < 0)
        return;
    clock_watch_open();   // without it, a step of the clock goes without an anchor
    time_anchor_due = ANCHOR_START;
    for (;;)
        run_one_pass();
}
