// Kernel text is read, and written, in chunks that need not end at a line
// end, so the kernel file may end inside a line whose end is still to come.
// Should logging move before it comes, the line would be cut between two
// locations' files. Before logging may move, the start of that line is
// taken back: the file is cut back to its last line end, and the start goes
// to the front of the buffer, to be written with its end wherever logging
// goes on.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect/collect.h"

// The unfinished last line of the kernel file, as this run wrote it, and
// the file it is in. A line longer than the copy is left where it is.
static char open_line[LINE_BUFFER_SIZE];
static size_t open_line_len = 0;
static int open_line_kept = 0;   // 1 while open_line holds all of it
static dev_t open_line_dev = 0;
static ino_t open_line_ino = 0;

static int same_open_file(const struct stat &st)
{
    return st.st_dev == open_line_dev && st.st_ino == open_line_ino;
}

// Called with what a write put into the kernel file at `fd`.
void note_kernel_text_written(int fd, const char *data, size_t len)
{
    if (len == 0)
        return;
    const char *end = static_cast<const char *>(memrchr(data, '\n', len));
    if (end != nullptr) {
        size_t after = len - size_t(end - data) - 1;
        open_line_len = 0;
        open_line_kept = 1;
        data = end + 1;
        len = after;
        if (len == 0)
            return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (!same_open_file(st)) {
        open_line_len = 0;
        open_line_kept = 1;
        open_line_dev = st.st_dev;
        open_line_ino = st.st_ino;
    }
    if (!open_line_kept || len > sizeof open_line - open_line_len) {
        open_line_kept = 0;
        return;
    }
    memcpy(open_line + open_line_len, data, len);
    open_line_len += len;
}

// Puts the taken-back start in front of what the buffer holds, for the next
// flush: it counts as pending again, and is not written before that flush.
static void rebuffer_open_line(size_t len)
{
    LogChannel &ch = channels[CH_KERNEL];
    memmove(ch.buf_start + len, ch.buf_start, size_t(ch.write_pos - ch.buf_start));
    memcpy(ch.buf_start, open_line, len);
    ch.write_pos += len;
    total_write_size = total_write_size > len ? total_write_size - uint32_t(len) : 0;
    pending_bytes += uint32_t(len);
    quiet_flush_armed = 1;
}

// Where the line is not all in the copy, the file is not the one it was
// written to, or the buffer has no room for it, it stays where it is.
void take_back_open_kernel_line(void)
{
    size_t len = open_line_len;
    int kept = open_line_kept;
    open_line_len = 0;
    open_line_kept = 1;
    int fd = channels[CH_KERNEL].out_fd;
    if (len == 0 || !kept || fd < 0 || channels[CH_KERNEL].buf_start == nullptr)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_open_file(st) || st.st_size < off_t(len))
        return;
    if (buffer_space(CH_KERNEL) < int32_t(len) || ftruncate(fd, st.st_size - off_t(len)) != 0)
        return;
    rebuffer_open_line(len);
}
