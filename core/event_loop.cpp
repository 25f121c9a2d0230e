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
    if (target != current_location) {
        take_back_open_kernel_line();   // so that no kernel line is cut by the move
        move_logging(target);
    }
    apply_config();
}

// A card whose writes fail is left as its bad removal would leave it, and
// what the buffers hold is written at the new place at once. Each move goes
// down the fall-back order (storage/location.cpp), so the tries end; one
// that found nowhere to go is tried again after the next failed write. The
// write error's report said that logging leaves the card: when it could
// not, that is said too, once until writing goes on or a leave succeeds.
static int stuck_reported = 0;

static void move_off_failing_card(void)
{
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

// Asked at every pass, and a card is left seldom: the usual answer is two tests.
static void leave_failing_card(void)
{
    if (storage_fault.error == 0)
        stuck_reported = 0;
    if (storage_fault.leave_card)
        move_off_failing_card();
}

static void drain_open_sources(void)
{
    for (int i = 0; i < SOURCE_COUNT; i++) {
        const SourceHandlers *on = sources[i].handlers;
        if (sources[i].in_fd >= 0 && on != nullptr && on->drain != nullptr)
            on->drain(i);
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
        drain_open_sources();
        retry_writing_now();
        flush_all_channels();
        if (!storage_fault.leave_card)
            break;
        leave_failing_card();
    }
    fflush(nullptr);
    exit(1);
}

// A source whose input ended is told before it is closed: a log source
// that hung up is read to its end, as what it still holds is gone once it
// is closed.
static void close_input(int index)
{
    const InputSource &source = sources[index];
    if (source.handlers->ended != nullptr)
        source.handlers->ended(index);
    close(source.in_fd);
    set_source(index, -1, source.handlers);
}

// One source that the wait reported goes to its reader; it is closed when
// its input ended, by the reader's word or the returned events.
static void handle_channel_input(int index, short events)
{
    const SourceHandlers *on = sources[index].handlers;
    int ended = 0;
    if (events & (POLLIN | POLLPRI))
        ended = on->read(index) < 0;
    if (ended || (events & on->ends))
        close_input(index);
}

int dispatch_sources(const pollfd poll_set[SOURCE_COUNT], int reported)
{
    int inputs = 0;
    for (int i = 0; reported > 0 && i < SOURCE_COUNT; i++) {
        short events = poll_set[i].revents;
        if (events == 0)
            continue;
        reported--;
        if (sources[i].handlers->is_input)
            inputs++;
        else
            handle_channel_input(i, events);
    }
    for (int i = 0, left = inputs; left > 0 && i < SOURCE_COUNT; i++) {
        short events = poll_set[i].revents;
        if (events == 0 || !sources[i].handlers->is_input)
            continue;
        left--;
        handle_channel_input(i, events);
    }
    return inputs;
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
    time_anchor_tend();   // before the wait, which may be long
    pollfd poll_set[SOURCE_COUNT];
    int count = wait_for_input(poll_set);
    take_pending_requests();
    if (terminate_requested)
        finish();
    // a wake of a source that brings no input (the clock watch) alone
    // neither flushes nor puts the flush off
    int restart;
    if (count == 0 && flush_time_over()) {
        flush_on_timeout();
        restart = 1;
    } else {
        restart = dispatch_sources(poll_set, count) > 0;
    }
    retry_for_waiting_sources();
    reopen_log_sources();
    leave_failing_card();
    reconnect_volume_daemon();
    prune_step();   // what archiving put off, after the reading and a slice at a time
    track_flush_window(restart);
}

static void close_all_channels(void)
{
    for (int i = 0; i < SOURCE_COUNT; i++) {
        if (sources[i].in_fd >= 0)
            close(sources[i].in_fd);
        set_source(i, -1, sources[i].handlers);
    }
    for (LogChannel &channel : channels) {
        if (channel.out_fd >= 0)   // descriptor 0 too, when stdin was closed at start
            close(channel.out_fd);
        channel.out_fd = -1;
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
