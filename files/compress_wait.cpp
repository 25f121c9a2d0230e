// Waiting for compressions to end, which the event loop never does: its
// passes look for a child's end without blocking (compress_queue.cpp). Only
// a caller that must see every queued job done, as a test of the files
// does, waits here, with the watch on progress going on meanwhile.
#include <errno.h>
#include <signal.h>
#include <time.h>

#include "files/compress_queue.h"
#include "files/files_testing.h"

// How long one step of a wait for a compression lasts at most.
static constexpr long WAIT_STEP_MS = 20;

// One step of a wait: until a child's SIGCHLD, or WAIT_STEP_MS. The daemon
// keeps SIGCHLD blocked outside the loop's own wait, so a child that has
// ended ends the step at once; the signal is taken here, and the child is
// looked for after every step all the same.
static void wait_step(void)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    timespec step = {0, WAIT_STEP_MS * 1000000L};
    if (sigtimedwait(&child, nullptr, &step) < 0 && errno != EAGAIN && errno != EINTR) {
        timespec left = step;
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

// Runs the queue, with the watch on progress, until no job is left in it.
static void run_queue_to_end(void)
{
    while (queued_jobs(-1) > 0) {
        if (reap_children())
            continue;
        watch_progress();
        start_next_job();
        if (queued_jobs(-1) > 0)
            wait_step();
    }
}

void compression_finish_all(void)
{
    for (;;) {
        if (queued_jobs(-1) == 0 && recovery_tend() == 0)
            return;
        run_queue_to_end();
    }
}
