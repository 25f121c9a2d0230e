// Daemon core: start-up, configuration, signals, channel table, event loop.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <time.h>

#include "common/morvex.h"
#include "platform/time_zone.h"

// Internal storage's root on the device.
constexpr const char *INTERNAL_ROOT = "/data";

// start-up (startup.cpp)
int morvex_main(int argc, char **argv);
void init_storage_roots(void);

// the start-up wipe (wipe.cpp)
void wipe_stale_logs(void);

// privileges (privileges.cpp)
void drop_privileges(void);

// configuration (config.cpp)
void load_config(int argc, char **argv);
char **split_config_value(char *text, int *count);
// The option scan; -1 as soon as the help text is asked for (-h, an option
// that is not known, one without its argument). read_options shows it then.
int scan_options(int argc, char **argv);
void read_options(int argc, char **argv);
[[noreturn]] void print_help(void);
void apply_config(void);
int channel_selected(char letter);

// configuration mistakes on the system log (config_check.cpp)
struct OptionTexts {   // the texts given to -s and -b, as they were written
    const char *size;
    const char *backup;
};
extern OptionTexts option_texts;
// Names the option that made the scan stop (unknown, or without its value).
void report_bad_option(int argc, char **argv, const char *short_options);
// One message for each value read at start that is not used as it stands.
void report_config_mistakes(void);

// signals (signals.cpp)
extern sigset_t wait_signal_mask;   // the mask the event loop waits with
void handle_signal(int sig);
int block_requests(void);
int install_signal_handlers(void);
void take_pending_requests(void);

// channel and source tables (channels.cpp)
void reset_channels(void);
int open_sources(void);

// the source of storage events (storage_source.cpp)
int connect_volume_daemon(void);
int32_t volume_retry_wait_ms(int64_t now);   // from `now` (monotonic_ms)
void reconnect_volume_daemon(void);

// time anchor (time_anchor.cpp)
int format_time_anchor(char *out, size_t size, const char *boot_id, const timespec &wall, const tm &local,
                       const timespec &uptime, AnchorReason reason);
int write_time_anchor(AnchorReason reason);
void time_anchor_tend(void);
int clock_watch_open(void);
// the loop's wait and its timers (loop_wait.cpp)
// Waits on every open source that is not paused, as the source table has
// them now, with `poll_set` built for it: slot i for source i, its returned
// events what the wait reported (0 where it reported nothing). Returns what
// ppoll returned.
int wait_for_input(pollfd poll_set[SOURCE_COUNT]);
int flush_time_over(void);
void track_flush_window(int restart);

// event loop (event_loop.cpp)
void run_event_loop(void);
// Hands the sources that the wait reported in `poll_set` to their handlers
// in the order of the table, those whose wake is no input (`is_input` 0)
// before the others, and closes a source whose input ended. `reported` is
// how many slots the wait reported: the visit ends at the last of them.
// Returns how many of them were input.
int dispatch_sources(const pollfd poll_set[SOURCE_COUNT], int reported);
