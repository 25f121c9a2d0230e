// The daemon's own file names below a log directory, read back from
// storage: the working files, the backups of a rotation, and what a
// compression makes of them. Names on storage may be anything, so each is
// matched exactly and never longer than a directory entry's name.
#include <stdint.h>
#include <string.h>

#include "files/compression.h"

static constexpr size_t NAME_MAX_BYTES = 255;

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first `len` bytes of `name` are one of the five file names.
static int working_name_at(const char *name, size_t len)
{
    for (const ChannelName &file : channel_file_names) {
        if (strlen(file.text) == len && memcmp(name, file.text, len) == 0)
            return 1;
    }
    return 0;
}

// backup.<digits>.F for one of the five names F, over `len` bytes.
static int backup_name_at(const char *name, size_t len)
{
    size_t prefix = sizeof BACKUP_PREFIX - 1;
    if (len <= prefix || memcmp(name, BACKUP_PREFIX, prefix) != 0)
        return 0;
    size_t at = prefix;
    while (at < len && is_digit(name[at]))
        at++;
    if (at == prefix || at >= len || name[at] != '.')
        return 0;
    return working_name_at(name + at + 1, len - at - 1);
}

static int plain_name_at(const char *name, size_t len)
{
    if (working_name_at(name, len))
        return PLAIN_WORKING;
    if (backup_name_at(name, len))
        return PLAIN_BACKUP;
    return NOT_A_LOG_NAME;
}

int plain_log_name(const char *name)
{
    if (name == nullptr)
        return NOT_A_LOG_NAME;
    return plain_name_at(name, strnlen(name, NAME_MAX_BYTES + 1));
}

// `name` is a plain log name followed by `suffix`: the plain name's length,
// else 0.
static size_t plain_before(const char *name, const char *suffix)
{
    size_t len = strnlen(name, NAME_MAX_BYTES + 1);
    size_t suffix_len = strlen(suffix);
    if (len > NAME_MAX_BYTES || len <= suffix_len || strcmp(name + len - suffix_len, suffix) != 0)
        return 0;
    return plain_name_at(name, len - suffix_len) != NOT_A_LOG_NAME ? len - suffix_len : 0;
}

int backup_number(const char *name)
{
    if (name == nullptr)
        return -1;
    size_t len = plain_before(name, COMPRESSED_SUFFIX);
    if (len == 0)
        len = strnlen(name, NAME_MAX_BYTES + 1);
    if (len > NAME_MAX_BYTES || plain_name_at(name, len) != PLAIN_BACKUP)
        return -1;
    int64_t number = 0;
    for (size_t at = sizeof BACKUP_PREFIX - 1; is_digit(name[at]); at++) {
        number = number * 10 + (name[at] - '0');
        if (number > INT32_MAX)
            return -1;
    }
    return int(number);
}

int is_backup_of(const char *name, const char *file)
{
    if (name == nullptr || file == nullptr || plain_log_name(name) != PLAIN_BACKUP)
        return 0;
    size_t len = strlen(name);
    size_t file_len = strlen(file);
    return len > file_len && name[len - file_len - 1] == '.' && strcmp(name + len - file_len, file) == 0;
}

static void copy_name(char *out, const char *name, size_t len)
{
    memcpy(out, name, len);
    out[len] = '\0';
}

int temp_source_name(const char *name, char *out)
{
    if (name == nullptr)
        return -1;
    size_t len = plain_before(name, TEMP_SUFFIX);
    if (len == 0)
        return -1;
    copy_name(out, name, len);
    return 0;
}

int counterpart_name(const char *name, char *out)
{
    if (name == nullptr)
        return -1;
    size_t len = plain_before(name, COMPRESSED_SUFFIX);
    if (len != 0) {
        copy_name(out, name, len);
        return 0;
    }
    len = strnlen(name, NAME_MAX_BYTES + 1);
    size_t suffix_len = strlen(COMPRESSED_SUFFIX);
    if (plain_log_name(name) == NOT_A_LOG_NAME || len + suffix_len > NAME_MAX_BYTES)
        return -1;
    copy_name(out, name, len);
    memcpy(out + len, COMPRESSED_SUFFIX, suffix_len + 1);
    return 0;
}
