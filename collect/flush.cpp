// Writing the channel buffers to the working log set, counting what was
// written and starting the rotation at the size limit.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "collect/collect.h"
#include "files/files.h"

// Writes as much of [data, data + len) to the channel's file as it takes and
// returns how many bytes that was. A full storage closes the whole working
// log set; a descriptor that is gone is forgotten. A write that takes nothing
// ends the attempt like a failure.
static size_t write_to_file(int index, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(channels[index].out_fd, data + done, len - done);
        if (n > 0) {
            done += size_t(n);
            total_write_size += uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOSPC)
            close_outputs();
        else if (n < 0 && errno == EBADF)
            channels[index].out_fd = -1;
        break;
    }
    return done;
}

static void rotate_at_limit(void)
{
    if (total_write_size < uint32_t(morvex_logfile_max))
        return;
    __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "morvex_logfile_max=%d, total_write_size=%d\n",
                        morvex_logfile_max, int(total_write_size));
    close_outputs();
    rotate_all_files(current_location);
    morvex_output_setup(current_location);
    total_write_size = 0;
}

int flush_channel(int index)
{
    LogChannel &ch = channels[index];
    if (ch.buf_start == nullptr)
        return -1;
    ptrdiff_t len = ch.write_pos - ch.buf_start;
    if (len <= 0)
        return -1;
    if (ch.out_fd < 0) {
        ch.write_pos = ch.buf_start;
        return -1;
    }
    size_t done = write_to_file(index, ch.buf_start, size_t(len));
    if (done < size_t(len)) {
        // What reached the file leaves the buffer, so that a later flush
        // never writes it twice.
        memmove(ch.buf_start, ch.buf_start + done, size_t(len) - done);
        ch.write_pos = ch.buf_start + (size_t(len) - done);
        return -1;
    }
    ch.write_pos = ch.buf_start;
    rotate_at_limit();
    return 0;
}

void flush_all_channels(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        flush_channel(i);
}

int write_straight(int index, const char *text, size_t len)
{
    if (channels[index].out_fd < 0)
        return -1;
    if (write_to_file(index, text, len) < len)
        return -1;
    rotate_at_limit();
    return 0;
}
