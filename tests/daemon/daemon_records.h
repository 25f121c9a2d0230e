// The daemon's process-wide records that a test of storage or files changes,
// kept aside while it runs: taken when the keeper is made, put back when it
// goes, so that no test leaves the next one its configuration, location,
// archive record or descriptors.
#pragma once

#include <array>

#include "files/files.h"

namespace morvex_test {

class DaemonRecords {
public:
    DaemonRecords()
        : config_(config),
          location_(current_location),
          archive_(archive_record),
          backup_counter_(backup_counter),
          channels_(channels)
    {
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            roots_[loc] = storage_roots[loc];
            dirs_[loc] = log_dirs[loc];
        }
    }
    // The roots and log directories are put back as pointers: whatever a
    // test set in their place is its own to free first.
    ~DaemonRecords()
    {
        config = config_;
        current_location = location_;
        archive_record = archive_;
        backup_counter = backup_counter_;
        channels = channels_;
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            storage_roots[loc] = roots_[loc];
            log_dirs[loc] = dirs_[loc];
        }
    }
    DaemonRecords(const DaemonRecords &) = delete;
    DaemonRecords &operator=(const DaemonRecords &) = delete;

private:
    DaemonConfig config_;
    StorageLocation location_;
    ArchiveRecord archive_;
    int32_t backup_counter_;
    std::array<LogChannel, CHANNEL_COUNT> channels_;
    std::array<char *, LOC_COUNT> roots_{};
    std::array<char *, LOC_COUNT> dirs_{};
};

}  // namespace morvex_test
