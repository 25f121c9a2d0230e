// The daemon's own file names below a log directory, read back from
// storage: the working files, the backups of a rotation, and what a
// compression makes of them, as the stored layout takes them apart.
#include <string.h>

#include "files/compression.h"

static_assert(int(PLAIN_WORKING) == int(NAME_WORKING) && int(PLAIN_BACKUP) == int(NAME_BACKUP),
              "a plain log name is of the layout's kind");

int plain_log_name(const char *name)
{
    StoredName parsed;
    if (parse_file_name(name, &parsed) != 0 || parsed.form != FORM_PLAIN)
        return NOT_A_LOG_NAME;
    return parsed.kind;
}

int backup_number(const char *name)
{
    StoredName parsed;
    if (parse_file_name(name, &parsed) != 0 || parsed.kind != NAME_BACKUP || parsed.form == FORM_TEMPORARY)
        return -1;
    return int(parsed.number);
}

int is_backup_of(const char *name, const char *file)
{
    StoredName parsed;
    return file != nullptr && parse_file_name(name, &parsed) == 0 && parsed.kind == NAME_BACKUP &&
           parsed.form == FORM_PLAIN && strcmp(stream_table[parsed.stream].file, file) == 0;
}

static void copy_name(char *out, const char *name, size_t len)
{
    memcpy(out, name, len);
    out[len] = '\0';
}

int temp_source_name(const char *name, char *out)
{
    StoredName parsed;
    if (parse_file_name(name, &parsed) != 0 || parsed.form != FORM_TEMPORARY)
        return -1;
    copy_name(out, name, parsed.plain_len);
    return 0;
}

int counterpart_name(const char *name, char *out)
{
    StoredName parsed;
    if (parse_file_name(name, &parsed) != 0 || parsed.form == FORM_TEMPORARY)
        return -1;
    if (parsed.form == FORM_COMPRESSED) {
        copy_name(out, name, parsed.plain_len);
        return 0;
    }
    return format_form_name(out, STORED_NAME_MAX + 1, name, FORM_COMPRESSED);
}
