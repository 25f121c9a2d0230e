// What the benchmarks read of a running reader from /proc, and of the
// machine they run on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

// Whether any process has `pid` as its parent: the daemon's compression
// child, or a gzip it waits for.
bool has_children(pid_t pid);
// utime + stime of the process, in clock ticks, and its state letter;
// false once it is gone.
bool cpu_ticks(pid_t pid, uint64_t *ticks, char *state);
// utime + stime of the process, in clock ticks; 0 once it is gone.
uint64_t cpu_ticks(pid_t pid);
// Until the process used no CPU tick and had no child for a tenth of a
// second; false after `timeout`.
bool wait_cpu_quiet(pid_t pid, std::chrono::milliseconds timeout);
// "x86_64, 15 CPUs (nproc), Linux 6.18".
std::string machine_text();
