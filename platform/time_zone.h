// Local time on a device: the zone named by persist.sys.timezone, found in
// the platform's time-zone bundle, set as the process's TZ.
#pragma once

#include <stddef.h>

// Sets TZ from the device's zone and makes local time follow it. Where a
// step fails, local time stays as it was (UTC at start), and one warning on
// the system log, under `log_tag`, says why. A host run does this only when
// it reads properties through a getprop of the test's (property_program);
// otherwise its TZ comes from the environment. Returns 0, or -1 on failure.
int time_zone_setup(const char *log_tag);

// What looking up a zone in one bundle came to, the further step last.
enum TzLookup {
    TZ_FOUND = 0,
    TZ_NO_BUNDLE,    // the file cannot be opened, or is no regular file
    TZ_BAD_BUNDLE,   // its header or index does not fit the file
    TZ_NO_ZONE,      // the zone is not in its index
    TZ_BAD_RECORD,   // its record is no TZif record, or does not fit the bundle
    TZ_NO_RULE,      // the record (version 1, or an empty footer) has no rule
    TZ_BAD_RULE,     // its rule string is not one TZ may be set to
};

// Looks `zone` up in the bundle open at `fd` and stores the rule string at
// the end of its TZif record into `rule` (`size` bytes with the NUL).
TzLookup tz_bundle_rule(int fd, const char *zone, char *rule, size_t size);
