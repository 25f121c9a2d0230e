// The size rules of the working log set: the limit of each location, at
// which the set is rotated, and the limit in force.
#include "files/files.h"

// Internal storage has a fixed limit; the cards take theirs from -s when it
// is a sensible number of MiB.
struct SizeRule {
    int32_t fixed_limit;
    int configurable;
};
static constexpr SizeRule size_rules[LOC_COUNT] = {
    {INTERNAL_SIZE_LIMIT, 0},    // LOC_INTERNAL
    {REMOVABLE_SIZE_LIMIT, 1},   // LOC_EXTERNAL
    {REMOVABLE_SIZE_LIMIT, 1},   // LOC_SECONDARY
};
static constexpr int32_t SET_SIZE_MB_MIN = 1;
static constexpr int32_t SET_SIZE_MB_MAX = 1000;
static constexpr int32_t MIB = 1048576;

int32_t size_limit_for(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT)
        return REMOVABLE_SIZE_LIMIT;
    const SizeRule &rule = size_rules[loc];
    if (rule.configurable && config.set_size_mb >= SET_SIZE_MB_MIN && config.set_size_mb <= SET_SIZE_MB_MAX)
        return config.set_size_mb * MIB;
    return rule.fixed_limit;
}

// Computed at each look: the limit follows the location through every move,
// and a move that fails leaves the limit of where the set stayed.
int32_t morvex_logfile_max(void)
{
    return size_limit_for(current_location);
}
