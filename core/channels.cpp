// The channel and source tables, and the sources opened at start.
#include "collect/collect.h"
#include "core/core.h"

std::array<LogChannel, CHANNEL_COUNT> channels;
std::array<InputSource, SOURCE_COUNT> sources;
uint32_t source_table_changes = 1;   // what is kept from the table starts at 0: built at the first look

void reset_channels(void)
{
    for (int i = 0; i < CHANNEL_COUNT; i++) {
        channels[i].out_fd = -1;
        channels[i].write_pos = nullptr;
        channels[i].buf_start = nullptr;
    }
    for (int i = 0; i < SOURCE_COUNT; i++)
        set_source(i, -1, nullptr);
}

int open_sources(void)
{
    int result = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].enabled == 1 && sources[i].in_fd < 0 && open_log_source(i) < 0)
            result = -1;
    }
    connect_volume_daemon();   // a failure here is retried by the loop
    return result;
}
