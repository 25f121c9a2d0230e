// The five channel buffers and the flush rule that decides when they are
// written out: at 4096 pending bytes, or after a quiet time-out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "collect/collect.h"
#include "platform/device.h"

int32_t channel_buffer_size = 8192;
char *channel_buffer_block = nullptr;
uint32_t pending_bytes = 0;
int quiet_flush_armed = 0;
uint32_t total_write_size = 0;
int32_t quiet_timeout_ms = QUIET_TIMEOUT_MS;

void alloc_channel_buffers(void)
{
    channel_buffer_block = static_cast<char *>(malloc(size_t(LOG_CHANNEL_COUNT) * size_t(channel_buffer_size)));
    if (channel_buffer_block == nullptr)
        exit(1);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        channels[i].buf_start = channels[i].write_pos = channel_buffer_block + i * channel_buffer_size;
}

// A host run may shorten the quiet time-out, so that tests of it need not
// wait a minute. A device always waits QUIET_TIMEOUT_MS.
void init_flush_timing(void)
{
    host_setting("quiet-timeout-ms", &quiet_timeout_ms);
}

int32_t buffer_space(int index)
{
    const LogChannel &ch = channels[index];
    int32_t used = int32_t(ch.write_pos - ch.buf_start);
    if (used < 0 || used > channel_buffer_size)
        return -1;
    return channel_buffer_size - used;
}

static int fits(int index, size_t len)
{
    int32_t space = buffer_space(index);
    return space >= 0 && len <= size_t(space);
}

static int buffer_empty(int index)
{
    return channels[index].write_pos == channels[index].buf_start;
}

// Text that a flush could not write waits for the next try, and the loop
// waits no longer than the flush time-out for it, also when no input comes.
static void flush_everything(void)
{
    flush_all_channels();
    pending_bytes = 0;
    quiet_flush_armed = text_waits();
}

static int drop_text(size_t len)
{
    count_lost_text(len);
    return -1;
}

// Appends text to a channel's buffer. Text that does not fit the free space
// makes room by flushing every buffer first; text larger than a whole buffer
// goes straight to the channel's file, after what was buffered before it
// (TEXT_KEPT when it is kept to be finished later). Fails only when the
// channel's file cannot take what it already holds.
int append_to_channel(int index, const char *text, size_t len)
{
    if (!fits(index, len)) {
        flush_everything();
        if (!fits(index, len))
            return buffer_empty(index) ? write_straight(index, text, len) : drop_text(len);
    }
    memcpy(channels[index].write_pos, text, len);
    channels[index].write_pos += len;
    return 0;
}

void flush_on_timeout(void)
{
    retry_writing_now();
    flush_everything();
}

void flush_buffers_now(void)
{
    flush_everything();
}
