// The daemon's help text as a user sees it on standard output, byte for
// byte: written out here once, independently of the daemon's own table.
#pragma once

namespace mvxtest {

constexpr const char kHelpText[] =
    "\n"
    "Usage for morvex:\n"
    "  -c, --collect:\t Streams to collect: m r e s k, c (crash, log service only)\n"
    "  -f, --format:\t Logcat format option\n"
    "  -s, --size:\t Maximum set size in MB\n"
    "  -b, --backup:\t Max number for backup log folders\n"
    "  -q, --seq:\t Keep logs sequential when moving\n"
    "  -x, --ext:\t Store to external storage if available\n"
    "  -m, --max-use:\t Most space the logs take, in MB or % of the storage\n"
    "  -k, --keep-free:\t Least space kept free, in MB or % of the storage\n"
    "  -h, --help:\t usage help\n"
    "Example: morvex -c mrsek -f threadtime -s 50 -b 15 -q -x\n";

}  // namespace mvxtest
