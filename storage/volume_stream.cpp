// The volume daemon's byte stream: reading its connection and cutting what
// it sends into broadcasts, each within its bound, for volume_events.cpp to
// act on.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "storage/storage.h"

// The volume daemon ends every broadcast with a NUL, and a stream socket
// keeps no message boundaries: one read may carry several broadcasts (a
// card being mounted reports Checking and Mounted in quick succession), and
// a broadcast may be split over two reads, at the end of the read buffer or
// wherever the sender's write was cut. So what a read leaves after its last
// NUL is the start of the next broadcast; it waits here for the rest.
//
// The bound: a broadcast of more than VOLD_MESSAGE_MAX bytes (real ones are
// a hundred or so) is no broadcast of the volume daemon. Once the text
// gathered for one passes the bound it is dropped, and so is everything up
// to its NUL; the broadcast after that is handled as usual. Nothing of it is
// acted on, not even a piece that reads like a broadcast of its own.
static char partial_message[VOLD_MESSAGE_MAX + 1];
static size_t partial_length = 0;
static int partial_overflowed = 0;   // dropping the rest of an over-long one

void reset_volume_messages(void)
{
    partial_length = 0;
    partial_overflowed = 0;
}

// Adds one piece of a broadcast; `complete` when its NUL ended the piece.
static void take_piece(const char *piece, size_t len, int complete, void (*deliver)(const char *message))
{
    if (!partial_overflowed && len > VOLD_MESSAGE_MAX - partial_length) {
        partial_overflowed = 1;
        partial_length = 0;
    }
    if (partial_overflowed) {
        if (complete)
            partial_overflowed = 0;
        return;
    }
    memcpy(partial_message + partial_length, piece, len);
    partial_length += len;
    if (!complete)
        return;
    partial_message[partial_length] = '\0';
    partial_length = 0;
    deliver(partial_message);
}

void take_volume_bytes(const char *bytes, size_t n, void (*deliver)(const char *message))
{
    while (n > 0) {
        const char *nul = static_cast<const char *>(memchr(bytes, '\0', n));
        size_t len = nul != nullptr ? static_cast<size_t>(nul - bytes) : n;
        take_piece(bytes, len, nul != nullptr, deliver);
        if (nul == nullptr)
            return;
        bytes += len + 1;
        n -= len + 1;
    }
}

// A volume daemon that ends its side of the connection may keep its socket
// open, and then no hang-up ever comes: the end of the stream, like a read
// that fails for good, ends the connection all the same, and the caller
// connects again. A read that got nothing for now is no end.
int handle_volume_message(void)
{
    int fd = sources[CH_VOLD].in_fd;
    if (fd < 0)
        return 0;
    char buf[VOLD_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0)
        return -1;
    take_volume_bytes(buf, static_cast<size_t>(n), react_to_volume_message);
    return 0;
}
