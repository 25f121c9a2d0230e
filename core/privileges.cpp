// Dropping from root to the log user, keeping the one capability the daemon
// needs and the groups that let it reach the storage cards and the volume
// daemon.
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"

static constexpr uid_t AID_LOG = 1007;
static constexpr gid_t supplementary_groups[] = {
    1000,   // system
    1015,   // sdcard_rw
    1009,   // mount
};
static constexpr int KEPT_CAPABILITY = 21;   // CAP_SYS_ADMIN

static int set_capabilities(void)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, 0};
    __user_cap_data_struct data = {};
    data.effective = data.permitted = data.inheritable = 1u << KEPT_CAPABILITY;
    return static_cast<int>(syscall(SYS_capset, &header, &data));
}

// A daemon that cannot drop to the log user does not run as root: it ends,
// and says which step failed first, so that whoever reads the log sees why
// it never collected anything.
[[noreturn]] static void drop_failed(const char *step)
{
    int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "privilege drop failed at %s: %s", step, strerror(error));
    exit(-1);
}

void drop_privileges(void)
{
    if (getuid() != 0)
        return;
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setgroups(sizeof supplementary_groups / sizeof supplementary_groups[0], supplementary_groups) == -1)
        drop_failed("setgroups");
    if (setgid(AID_LOG) == -1)
        drop_failed("setgid");
    if (setuid(AID_LOG) == -1)
        drop_failed("setuid");
    if (set_capabilities() == -1)
        drop_failed("capset");
}
