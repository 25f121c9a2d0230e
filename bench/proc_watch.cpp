/*
 * Reads process figures from /proc, keeping no state between calls. The child search and the tick
 * count both parse stat files through the same two helpers, where a file that is gone becomes an
 * empty stream whose reads fail. The quiet wait polls both until neither shows activity.
 */
#include "bench/proc_watch.h"

#include <dirent.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/PID/stat after the command name, which may hold
// blanks and parentheses.
std::istringstream stat_fields(const std::string &stat)
{
    size_t close = stat.rfind(')');
    return std::istringstream(close == std::string::npos ? std::string() : stat.substr(close + 1));
}

}  // namespace

bool has_children(pid_t pid)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process that ended since the directory was read gives no fields, so the test below
        // fails and the scan goes on.
        std::istringstream fields = stat_fields(read_file(std::string("/proc/") + e->d_name + "/stat"));
        char state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == pid) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool cpu_ticks(pid_t pid, uint64_t *ticks, char *state)
{
    std::istringstream fields = stat_fields(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string skip;
    fields >> *state;
    // State is field 3; skipping fields 4 to 13 leaves utime (14) and stime (15) next.
    for (int field = 4; field <= 13; field++)
        fields >> skip;
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    *ticks = utime + stime;
    // A failed read leaves the stream failed, so this one test covers all fields.
    return static_cast<bool>(fields);
}

uint64_t cpu_ticks(pid_t pid)
{
    uint64_t ticks = 0;
    char state;
    return cpu_ticks(pid, &ticks, &state) ? ticks : 0;
}

bool wait_cpu_quiet(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint64_t last = cpu_ticks(pid);
    int still = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint64_t now = cpu_ticks(pid);
        still = now == last && !has_children(pid) ? still + 1 : 0;
        // Five still rounds of 20 ms make the tenth of a second; a new tick or a child restarts
        // the count.
        if (still >= 5)
            return true;
        last = now;
    }
    return false;
}

std::string machine_text()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, which can be fewer than those online.
    long cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    utsname u = {};
    uname(&u);
    return std::string(u.machine) + ", " + std::to_string(cpus) + " CPUs (nproc), " + u.sysname + " " + u.release;
}
