// SIGUSR1 asks for the configuration to be applied again, SIGTERM for the
// daemon to end. The handler only records the request: both signals stay
// blocked except while the event loop waits, so the loop acts on them at a
// point where every buffer is consistent, and none can slip in between its
// check and its wait. SIGCHLD is handled and blocked the same way only so
// that the end of a compression child wakes a wait that has nothing else to
// do; the loop looks for the child's end itself (compression_tend).
#include <signal.h>
#include <stddef.h>

#include "core/core.h"

volatile int32_t reconfig_requested = 0;
volatile int32_t terminate_requested = 0;

sigset_t wait_signal_mask;

void handle_signal(int sig)
{
    if (sig == SIGUSR1)
        reconfig_requested = 1;
    else if (sig == SIGTERM)
        terminate_requested = 1;
}

static sigset_t start_mask;    // the mask the daemon was started with
static int requests_blocked = 0;

// All three are blocked from the first step of the start on, so that one
// sent while the daemon still starts (the wipe, the privilege drop, the
// getprop runs) or before its handler goes in waits for the loop instead
// of ending the process. Programs started meanwhile get a mask of their own.
int block_requests(void)
{
    if (requests_blocked)
        return 0;
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGUSR1);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &requests, &start_mask) != 0)
        return -1;
    requests_blocked = 1;
    return 0;
}

// The loop's wait lets the three through whatever mask the daemon was
// started with, and keeps whatever else that mask blocks: a request is never
// lost, and never held back for good.
int install_signal_handlers(void)
{
    if (block_requests() != 0)
        return -1;
    wait_signal_mask = start_mask;
    sigdelset(&wait_signal_mask, SIGUSR1);
    sigdelset(&wait_signal_mask, SIGTERM);
    sigdelset(&wait_signal_mask, SIGCHLD);
    if (signal(SIGUSR1, handle_signal) == SIG_ERR)
        return -1;
    if (signal(SIGTERM, handle_signal) == SIG_ERR)
        return -1;
    if (signal(SIGCHLD, handle_signal) == SIG_ERR)
        return -1;
    return 0;
}

// The wait lets a request in only when it sleeps: when an input is ready at
// once, it returns with the signals still blocked and pending. A source that
// a writer keeps busy would hold SIGTERM off for good; so after every wait
// the pending requests are let in here, where their handlers record them.
void take_pending_requests(void)
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || (!sigismember(&pending, SIGTERM) && !sigismember(&pending, SIGUSR1)))
        return;
    sigset_t blocked;
    if (sigprocmask(SIG_SETMASK, &wait_signal_mask, &blocked) == 0)
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
}
