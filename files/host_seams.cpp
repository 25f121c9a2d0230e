// The host-only seams of files/ (README, "Host runs"): settings below
// $MORVEX_SYSROOT/morvex-host/ that let tests hold a moment of the
// compression child or of the directory work still, or start late in a
// device's life, each read once. A device build reads none of them and
// gets the device's own values.
#include "files/compression.h"
#include "platform/device.h"

// How long a child may go without reading or writing a chunk before it is
// taken for stuck: far longer than a chunk takes on the slowest card that
// still works.
static constexpr int32_t STALL_TIMEOUT_MS = 30000;

// Each setting is read at its first use and kept; a device, or a host run
// without the setting, has `device_value`.
struct HostSeam {
    const char *name;
    int32_t device_value;
    int32_t value;   // -1 until read
};

// A host run may slow the child down: it pauses that long with the output
// of a file that is not empty half written, and again between renaming the
// output into place and removing the source, so that tests can catch a
// compression at each of its steps. A device never pauses.
static HostSeam compress_delay = {"compress-delay-ms", 0, -1};
// A host run may shorten the time-out on a child's progress, so that tests
// of a stuck child need not wait half a minute.
static HostSeam compress_stall = {"compress-stall-ms", STALL_TIMEOUT_MS, -1};
// A host run may hold the directory work of archiving, pruning and carrying
// at its steps, so that tests can kill the daemon in the middle of it, or
// change the directories under it. A device never pauses.
static HostSeam storage_pause = {"storage-pause-ms", 0, -1};
// A host run may start the rotation count where a long uptime leaves it,
// so that tests and benchmarks of a rotation late in a device's life need
// not run weeks of rotations first. A device always starts at 0.
static HostSeam counter_start = {"backup-counter", 0, -1};

static int32_t seam_value(HostSeam *seam)
{
    if (seam->value < 0 && host_setting(seam->name, &seam->value) != 0)
        seam->value = seam->device_value;
    return seam->value;
}

int32_t compress_delay_ms(void)
{
    return seam_value(&compress_delay);
}

int32_t compress_stall_ms(void)
{
    return seam_value(&compress_stall);
}

void storage_step_pause(void)
{
    pause_ms(seam_value(&storage_pause));
}

int32_t backup_counter_start(void)
{
    return seam_value(&counter_start);
}

// A host run may hold the pruning that archiving put off, for as long as
// the file morvex-host/prune-hold is there, so that tests can see the
// daemon read and write while the earlier sets still stand. A device never
// holds it.
int pruning_held(void)
{
    return host_flag("prune-hold");
}
