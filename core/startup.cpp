// Process entry: the start sequence, from a root-started process to the
// event loop, and the table of storage locations.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "collect/collect.h"
#include "core/core.h"
#include "files/layout.h"
#include "platform/device.h"

char *storage_roots[LOC_COUNT];
char *log_dirs[LOC_COUNT];

static constexpr const char *EVENT_TAG_FILE = "/system/etc/event-log-tags";

// Every path the daemon builds below a log directory has a shape of its
// own, none longer than the layout's longest (STORED_PATH_MAX); this leaves
// room for more. Below a longer log directory paths would be cut, and a cut
// path names some other file: a location whose root is that long is taken
// as one whose root is not set.
static constexpr size_t PATH_BELOW_LOG_DIR_MAX = 96;
static_assert(STORED_PATH_MAX <= PATH_BELOW_LOG_DIR_MAX, "the layout's paths fit below every log directory");
static constexpr size_t LOG_DIR_LENGTH_MAX = MORVEX_PATH_MAX - 1 - PATH_BELOW_LOG_DIR_MAX;
static constexpr size_t LOG_DIR_SUFFIX_LENGTH = 1 + text_length(LOG_DIR_NAME);   // "/logger"

static char *internal_root(void)
{
    char path[MORVEX_PATH_MAX];
    if (device_path(INTERNAL_ROOT, path, sizeof path) != 0)
        return nullptr;
    return strdup(path);
}

// Said once at start, so that a device maker who set such a root sees why
// logging never goes there.
static char *usable_root(char *root)
{
    if (root != nullptr && strlen(root) + LOG_DIR_SUFFIX_LENGTH > LOG_DIR_LENGTH_MAX) {
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "Storage root %.40s... is too long (%zu characters), not used.",
                            root, strlen(root));
        free(root);
        return nullptr;
    }
    return root;
}

void init_storage_roots(void)
{
    storage_roots[LOC_INTERNAL] = internal_root();
    if (const char *external = getenv("EXTERNAL_STORAGE"))
        storage_roots[LOC_EXTERNAL] = strdup(external);
    if (const char *secondary = getenv("SECONDARY_STORAGE"))
        storage_roots[LOC_SECONDARY] = strndup(secondary, strcspn(secondary, ":"));

    for (int loc = 0; loc < LOC_COUNT; loc++) {
        storage_roots[loc] = usable_root(storage_roots[loc]);
        const char *root = storage_roots[loc];
        if (root == nullptr)
            continue;
        size_t size = strlen(root) + LOG_DIR_SUFFIX_LENGTH + 1;
        log_dirs[loc] = static_cast<char *>(malloc(size));
        if (log_dirs[loc] == nullptr)
            exit(1);   // like the other start-up allocations
        snprintf(log_dirs[loc], size, "%s/%s", root, LOG_DIR_NAME);
    }
}

static EventTagMap *open_event_tag_map(void)
{
    char path[MORVEX_PATH_MAX];
    if (device_path(EVENT_TAG_FILE, path, sizeof path) != 0)
        return nullptr;
    return android_openEventTagMap(path);
}

int morvex_main(int argc, char **argv)
{
    block_requests();   // install_signal_handlers tries again should this fail
    wipe_stale_logs();
    drop_privileges();
    init_storage_roots();
    settle_log_platform();   // before storage is seen to: it decides which files a set has
    load_config(argc, argv);
    time_zone_setup(MORVEX_TAG);
    reset_channels();
    event_tag_map = open_event_tag_map();
    if (install_signal_handlers() < 0)
        return -1;
    alloc_channel_buffers();
    init_flush_timing();
    init_write_faults();
    run_event_loop();
    return 0;
}
