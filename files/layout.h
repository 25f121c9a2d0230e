// The stored layout of a log directory: which names the daemon gives the
// files and folders it keeps, and how a name read back from storage is
// taken apart. The daemon, the reader morvex-cat, the tests and the
// benchmarks all name and read files through here, so that each fact of
// the layout is written once. No heap, no exceptions, no state: plain
// functions over constexpr tables.
//
// A log directory holds
//   log.STREAM.txt                 the working file of a stream
//   backup.N.log.STREAM.txt.gz     its Nth rotation backup (0 the newest),
//   backup.N.log.STREAM.txt        plain while it is being compressed, or
//                                  when its compression failed
//   NAME.part                      a compression of NAME being written
//   No.N_YYYYMMDDhhmmss/           an archive set of an earlier run on a
//                                  card: numbered, stamped in local time
//   last/                          the internal storage's one archive set,
//                                  and a card's set that could not be
//                                  numbered
// and an archive set holds the same file names as the log directory.
//
// The rotation protocol, which a reader that follows a running daemon
// relies on:
//   rotation   every backup of the streams rotated moves one number up,
//              the highest number first, so that each rename lands on the
//              name the one before has just freed (backup.N -> backup.N+1,
//              plain and .gz alike; a backup numbered at or above the
//              rotations made so far is none of this run's and stays);
//              then, in stream order, each log.STREAM.txt is renamed
//              backup.0.log.STREAM.txt, queued for compression, and a new
//              working file is opened. While the renames run one number is
//              missing for a moment; once they are done a stream's backups
//              are numbered from 0 to the highest without a gap, and each
//              rotation since a reader's last look has added one number,
//              the working file it read then being the oldest of them.
//   compression  NAME is written into NAME.part, which is synced and
//              renamed NAME.gz; only then does NAME go. NAME and NAME.gz
//              side by side hold the same text, NAME the whole of it.
//   start-up archive  a set is made (a card's numbered one above the
//              highest number there, "last" inside), the mark ".archiving"
//              made in it, the earlier run's working files and backups are
//              renamed into it under their own names, and the mark goes. A
//              start that finds a set still marked finishes it first.
//   carry      moving onto a card with -q: the card's earlier run is
//              archived first, then each working file is appended onto the
//              card's file of its name under the mark ".carrying", synced,
//              and only then removed where it was; backups stay behind.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// ---- streams ---------------------------------------------------------------

// Stream indices in the order of the stream table below. The daemon's
// channel indices are the same numbers (files/files.h checks that).
enum LayoutStream : int { STREAM_MAIN, STREAM_RADIO, STREAM_EVENTS, STREAM_SYSTEM, STREAM_CRASH, STREAM_KERNEL };
constexpr int STREAM_COUNT = 6;

struct StreamFacts {
    const char *name;     // "main"
    char letter;          // its letter in -c
    const char *file;     // its working file
    int service_only;     // 1: only the log service has the stream
};

constexpr StreamFacts stream_table[STREAM_COUNT] = {
    {"main", 'm', "log.main.txt", 0},
    {"radio", 'r', "log.radio.txt", 0},
    {"events", 'e', "log.events.txt", 0},
    {"system", 's', "log.system.txt", 0},
    {"crash", 'c', "log.crash.txt", 1},
    {"kernel", 'k', "log.kernel.txt", 0},
};

// ---- file names --------------------------------------------------------------

constexpr char BACKUP_PREFIX[] = "backup.";
constexpr char COMPRESSED_SUFFIX[] = ".gz";
// The name holds no ".gz", so archiving never takes it for a compressed
// file, and no reader of the logs takes it for one of them.
constexpr char TEMP_SUFFIX[] = ".part";
// The longest name of a directory entry.
constexpr size_t STORED_NAME_MAX = 255;

// A location's log directory: ROOT/logger.
constexpr char LOG_DIR_NAME[] = "logger";

// The daemon's other files in a log directory. None holds a stream's name,
// so the parser below takes each for NAME_OTHER and no reader shows it.
constexpr char ARCHIVING_MARK[] = ".archiving";   // in a set while it is filled
constexpr char CARRYING_MARK[] = ".carrying";     // in logger/ while a carry runs
constexpr char RESUME_RECORD[] = "morvex.resume"; // where each service stream stands
constexpr char WIPE_MARKER[] = "morvex.db";       // root-owned: the next start clears logger/

enum NameKind : int {
    NAME_OTHER = 0,     // none of the daemon's
    NAME_WORKING = 1,   // log.main.txt, ...
    NAME_BACKUP = 2,    // backup.N.log.main.txt, ...
};
enum NameForm : int {
    FORM_PLAIN = 0,
    FORM_COMPRESSED = 1,   // NAME.gz
    FORM_TEMPORARY = 2,    // NAME.part
};

// A file name taken apart. For NAME_OTHER only `kind` means anything.
struct StoredName {
    int kind;             // NameKind
    int stream;           // index into stream_table
    int form;             // NameForm
    size_t plain_len;     // the length of the name without its suffix
    // A backup's number as stored: its digits (any count, leading zeros
    // kept) and their value, -1 when it is above INT32_MAX.
    const char *digits;
    size_t digit_len;
    int64_t number;
};

// Takes apart the `len` bytes at `name`; 0 for one of the daemon's file
// names, -1 (kind NAME_OTHER) for any other, a name longer than a directory
// entry's included.
int parse_file_name(const char *name, size_t len, StoredName *out);
// The same for a C string, read no further than a directory entry's name.
int parse_file_name(const char *name, StoredName *out);

// backup.N.F with F a stream's working file and a suffix of `form`, into
// `out` of `size` bytes: 0, or -1 when it does not fit.
int format_backup_name(char *out, size_t size, int64_t number, int stream, int form);
// `name` with the suffix of `form` into `out`: 0, or -1 when it does not fit.
int format_form_name(char *out, size_t size, const char *name, int form);

// ---- archive sets ------------------------------------------------------------

constexpr char SET_MARK[] = "No.";
constexpr char LAST_SET[] = "last";
// Set numbers go round below this.
constexpr int32_t SET_NUMBER_MODULUS = 2147483647;

enum SetKind : int {
    SET_NONE = 0,
    SET_LAST = 1,       // "last"
    SET_NUMBERED = 2,   // any name that holds "No."
};

// A set's name stamp No.SEQ_YYYYMMDDhhmmss: when it was archived, in the
// device's local time. The year is not padded.
struct SetStamp {
    int known;
    int year, month, day, hour, minute, second;
};

struct StoredSet {
    int kind;             // SetKind
    // The first run of digits in the name, wherever it stands (empty when
    // there is none), and its value capped at INT32_MAX: a set's number.
    const char *digits;
    size_t digit_len;
    int32_t number;
    SetStamp stamp;
};

// The first run of decimal digits in the `len` bytes at `name`: its length,
// with its start in `*digits` (the end of the name when there is none).
size_t first_digit_run(const char *name, size_t len, const char **digits);

// The longest path the daemon makes below a log directory: the temporary
// output of a compression in an archive set,
// "/No.2147483646_20240305070809/backup.2147483647.log.events.txt.part".
constexpr size_t text_length(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0')
        n++;
    return n;
}
constexpr size_t longest_stream_file(void)
{
    size_t longest = 0;
    for (const StreamFacts &s : stream_table)
        longest = text_length(s.file) > longest ? text_length(s.file) : longest;
    return longest;
}
constexpr size_t NUMBER_DIGITS_MAX = 10;   // of a number up to INT32_MAX
constexpr size_t STAMP_DIGITS = 14;        // YYYYMMDDhhmmss
constexpr size_t SET_NAME_MAX = text_length(SET_MARK) + NUMBER_DIGITS_MAX + 1 + STAMP_DIGITS;
constexpr size_t FILE_NAME_MAX =
    text_length(BACKUP_PREFIX) + NUMBER_DIGITS_MAX + 1 + longest_stream_file() + text_length(TEMP_SUFFIX);
constexpr size_t STORED_PATH_MAX = 1 + SET_NAME_MAX + 1 + FILE_NAME_MAX;

// Takes apart a directory name: 0 for a set's name, -1 (kind SET_NONE) for
// any other. Whether it is a directory is for the caller to see.
int parse_set_name(const char *name, size_t len, StoredSet *out);
int parse_set_name(const char *name, StoredSet *out);

// The name of the set numbered `number` (taken modulo SET_NUMBER_MODULUS)
// archived at the local time `t`: 0, or -1 when it does not fit.
int format_set_name(char *out, size_t size, int64_t number, const struct tm &t);
