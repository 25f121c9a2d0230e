// The host-only seams of files/ (README, "Host runs"): settings below
// $MORVEX_SYSROOT/morvex-host/ that let tests hold a moment of the
// compression child or of the directory work still, each read once. A
// device build reads none of them and gets the device's own values.
#include <errno.h>
#include <time.h>

#include "files/files.h"
#include "platform/device.h"

// How long a child may go without reading or writing a chunk before it is
// taken for stuck: far longer than a chunk takes on the slowest card that
// still works.
static constexpr int32_t STALL_TIMEOUT_MS = 30000;

// A host run may slow the child down: it pauses that long with the output
// of a file that is not empty half written, and again between renaming the
// output into place and removing the source, so that tests can catch a
// compression at each of its steps. A device never pauses.
int32_t compress_delay_ms(void)
{
    static int32_t delay = -1;
    if (delay < 0 && host_setting("compress-delay-ms", &delay) != 0)
        delay = 0;
    return delay;
}

// A host run may shorten the time-out on a child's progress, so that tests
// of a stuck child need not wait half a minute.
int32_t compress_stall_ms(void)
{
    static int32_t timeout = -1;
    if (timeout < 0 && host_setting("compress-stall-ms", &timeout) != 0)
        timeout = STALL_TIMEOUT_MS;
    return timeout;
}

// A host run may hold the directory work of archiving, pruning and carrying
// at its steps, so that tests can kill the daemon in the middle of it, or
// change the directories under it. A device never pauses.
void storage_step_pause(void)
{
    static int32_t pause = -1;
    if (pause < 0 && host_setting("storage-pause-ms", &pause) != 0)
        pause = 0;
    if (pause <= 0)
        return;
    timespec left = {pause / 1000, (pause % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
