#include <stdlib.h>
#include <string.h>

#include "fuzz.h"
#include "platform/liblog.h"

namespace fuzz {

Entry::Entry(const uint8_t *data, size_t size)
{
    logger_entry header = {};
    memcpy(&header, data, size < LOGGER_ENTRY_HEADER_SIZE ? size : LOGGER_ENTRY_HEADER_SIZE);
    size_t available = size > LOGGER_ENTRY_HEADER_SIZE ? size - LOGGER_ENTRY_HEADER_SIZE : 0;
    payload_ = header.len < available ? header.len : available;
    header.len = (uint16_t)payload_;
    bytes_ = (uint8_t *)malloc(LOGGER_ENTRY_HEADER_SIZE + payload_);
    memcpy(bytes_, &header, LOGGER_ENTRY_HEADER_SIZE);
    if (payload_ > 0)
        memcpy(bytes_ + LOGGER_ENTRY_HEADER_SIZE, data + LOGGER_ENTRY_HEADER_SIZE, payload_);
}

Entry::~Entry()
{
    free(bytes_);
}

void format_and_check(int print_format, size_t buffer_size, const AndroidLogEntry *entry)
{
    AndroidLogFormat *format = android_log_format_new();
    android_log_setPrintFormat(format, (AndroidLogPrintFormat)print_format);
    android_log_shouldPrintLine(format, entry->tag, entry->priority);
    char *buf = (char *)malloc(buffer_size > 0 ? buffer_size : 1);
    size_t len = 0;
    char *out = android_log_formatLogLine(format, buf, buffer_size, entry, &len);
    if (out == nullptr)
        abort();
    // The buffer contract: the default buffer exactly when the text fits
    // with its terminator; text only when there is a message, but always
    // in "long", which wraps even an empty one.
    bool wraps = print_format == FORMAT_LONG;
    if ((out == buf) != (len < buffer_size) || out[len] != '\0' || (len == 0) != (entry->messageLen == 0 && !wraps))
        abort();
    if (out != buf)
        free(out);
    free(buf);
    android_log_format_free(format);
}

}  // namespace fuzz
