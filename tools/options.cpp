/*
 * Turns a command line into an Options value plus a verdict: run, help, version or wrong with a
 * reason in why. parse_options drives it. scan_arguments first feeds getopt_long from
 * option_table, and each option's row writes into the shared Options; the words left over are then
 * read by position as directories, one stream and filterspecs. Patterns and conflicts between
 * options wait until everything has been read, so option order does not matter to them.
 * run_is_relative and run_matches later interpret the --run words, which are stored here unparsed.
 */
#include "tools/options.h"

#include <getopt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

namespace morvex_cat {

// Nothing derives this text from option_table, so a new or changed row needs its line here edited
// by hand.
const std::string_view usage_text =
    "usage: morvex-cat [OPTIONS] LOGDIR... [STREAM] [FILTERSPEC...]\n"
    "Prints the logs of morvex log directories as one timeline, run by run,\n"
    "oldest first. LOGDIR is a log directory (a card's logger/, /data/logger),\n"
    "or the root of a device tree pulled whole (its data/logger and every\n"
    "storage/*/logger are read). The runs of one boot, wherever they lie, are\n"
    "read as one; its streams are merged in time order, the kernel lines placed\n"
    "by the daemon's time anchor.\n"
    "STREAM is one of: main radio events system kernel crash (its history as\n"
    "stored; crash only from devices with the log service)\n"
    "FILTERSPEC is TAG:P or *:P, P one of V D I W E F S: lines of TAG (of every\n"
    "other tag) at priority P or above. Kernel lines have the tag kernel and the\n"
    "priority of their <N> level.\n"
    "\n"
    "General options:\n"
    "  -b, --buffer LIST  the streams to print: names separated by commas, or all\n"
    "  --run RUN          only this run: last, current, a set number, a folder name,\n"
    "                     or -1 (the newest), -2 (the one before), ...\n"
    "                     (more than one --run: each of them)\n"
    "  -L, --last         the run before the newest (--run -2)\n"
    "  --list             list the runs: time span, size and number of streams\n"
    "  --files            print the files in reading order, one per line, not their text\n"
    "  -h, --help         print this text\n"
    "  --version          print the version\n"
    "\n"
    "Tail and follow:\n"
    "  -n, --lines N      the last N entries of the selection (all: every one)\n"
    "  -t N               as -n N; -t TIME is --since TIME\n"
    "  -T N, -T TIME      as -t, then follow (-f)\n"
    "  -d                 print and exit (the default)\n"
    "  -f, --follow       follow the current files across rotations until\n"
    "                     interrupted, from the last 10 entries unless -n says\n"
    "\n"
    "Filtering:\n"
    "  -s                 every tag silent unless a FILTERSPEC names it (as *:S)\n"
    "  --since TIME       lines at or after TIME, \"MM-DD HH:MM:SS.mmm\" (or with\n"
    "                     \"YYYY-\" in front); a run's year is its set's stamp\n"
    "  --until TIME       lines at or before TIME\n"
    "  --pid PID          lines of this process (more than one --pid: any of them)\n"
    "  -e, --grep REGEX   entries whose message matches the Perl-compatible regular\n"
    "                     expression (more than one: any of them); without an\n"
    "                     upper-case letter it matches either case\n"
    "  -i, --ignore-case  --grep matches either case\n"
    "  --grep-tag         --grep matches the tag instead\n"
    "  --grep-line        --grep matches the whole stored line\n"
    "\n"
    "Environment: ANDROID_LOG_TAGS, the filterspecs when none is given; NO_COLOR.\n"
    "\n"
    "Output:\n"
    "  -v, --format FORMAT  the lines in another of logcat's formats: brief process\n"
    "                     tag thread raw time threadtime long; with the modifiers\n"
    "                     year zone UTC epoch color (-v more than once)\n"
    "  --color WHEN       colour by priority: auto (on a terminal, unless NO_COLOR\n"
    "                     is set; the default), always, never\n"
    "  -o, --output FORMAT  short (the stored lines, default), json (one object a\n"
    "                     line: time with year and offset, boot id, run, stream,\n"
    "                     priority, tag, pid, tid, message; kernel level and\n"
    "                     uptime), cat (the message alone)\n"
    "\n"
    "Exit status: 0 all read, 1 a file was damaged or could not be read,\n"
    "2 wrong usage, or a LOGDIR that holds no log files.\n";

const std::string_view version_text = "morvex-cat 1.1\n";

namespace {

using Apply = bool (*)(Options &, std::string_view value, std::string &why);

// One row serves both spellings of an option: scan_arguments builds getopt's short string and long
// array from it, and the same apply runs whichever spelling was typed.
struct OptionRow {
    char short_name;  // '\0': long only
    // Empty for an option with only a letter. getopt_long receives data() as a C string, so this
    // must view a NUL-terminated literal.
    std::string_view long_name;
    bool takes_value;
    // Gets an empty value when the option takes none. Returning false ends the scan as wrong
    // usage, so a row that can fail has to fill why first.
    Apply apply;
};

// Adds to the streams already chosen, so repeated -b options accumulate. For "main,radio" the
// first pass takes main and leaves "radio"; the second finds no comma, takes the rest and empties
// the list. A trailing comma is accepted, because the list is then already empty.
bool add_streams(Options &o, std::string_view list, std::string &why)
{
    if (list.empty()) {
        why = "-b: no stream named";
        return false;
    }
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name == "all") {
            // The loop goes on after all, so a misspelt name later in the list is still refused.
            o.streams.fill(true);
            continue;
        }
        int s = stream_index(name);
        if (s < 0) {
            why = std::string(name) + ": unknown stream";
            return false;
        }
        o.streams[s] = true;
    }
    return true;
}

// The limit of 18 digits keeps std::stoll from throwing: the largest value let through,
// 999999999999999999, is below the long long maximum of 9223372036854775807. An empty string is
// not a number.
bool all_digits(std::string_view v)
{
    return !v.empty() && v.size() <= 18 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stores -1 for all, which no typed count can produce since a minus sign fails all_digits.
// tail_given records that a tail was asked for at all, whatever its value.
bool set_tail(Options &o, std::string_view v, std::string &why)
{
    o.tail_given = true;
    if (v == "all") {
        o.tail = -1;
        return true;
    }
    if (!all_digits(v)) {
        why = "-n " + std::string(v) + ": not a number of lines (or all)";
        return false;
    }
    o.tail = std::stoll(std::string(v));
    return true;
}

// Declared ahead because tail_or_since calls it before its definition.
bool set_time(UserTime &t, bool &has, std::string_view value, std::string &why);

// -t and -T: a count is a tail, anything else a time to start from.
bool tail_or_since(Options &o, std::string_view v, std::string &why)
{
    return all_digits(v) ? set_tail(o, v, why) : set_time(o.filter.since, o.filter.has_since, v, why);
}

// The has flag is raised only after a successful parse, so it tells whether t holds a time from
// the user. A repeated option overwrites the earlier time.
bool set_time(UserTime &t, bool &has, std::string_view value, std::string &why)
{
    if (!parse_user_time(value, t)) {
        why = std::string(value) + ": not a time; the forms are " + time_forms;
        return false;
    }
    has = true;
    return true;
}

// scan_arguments works from the row's index at run time, so rows may be added or reordered freely.
// Letters must be unique, since by_short returns the first match, and h is taken by help. The
// lambdas capture nothing, which is what lets them convert to the plain function pointer Apply.
const OptionRow option_table[] = {
    {'b', "buffer", true, [](Options &o, std::string_view v, std::string &why) { return add_streams(o, v, why); }},
    {'s', "", false,
     [](Options &o, std::string_view, std::string &) {
         set_silent(o.filter);
         return true;
     }},
    {'f', "follow", false,
     [](Options &o, std::string_view, std::string &) {
         o.follow = true;
         return true;
     }},
    {'\0', "list", false,
     [](Options &o, std::string_view, std::string &) {
         o.action = Options::Action::list_runs;
         return true;
     }},
    {'\0', "files", false,
     [](Options &o, std::string_view, std::string &) {
         o.action = Options::Action::list_files;
         return true;
     }},
    {'\0', "run", true,
     [](Options &o, std::string_view v, std::string &) {
         // Kept as typed, because which run a word means depends on the runs found later. A value
         // such as -2 arrives intact: getopt takes the next word as a required value even when it
         // starts with a dash.
         o.runs.emplace_back(v);
         return true;
     }},
    {'\0', "since", true,
     [](Options &o, std::string_view v, std::string &why) {
         return set_time(o.filter.since, o.filter.has_since, v, why);
     }},
    {'\0', "until", true,
     [](Options &o, std::string_view v, std::string &why) {
         return set_time(o.filter.until, o.filter.has_until, v, why);
     }},
    {'n', "lines", true, [](Options &o, std::string_view v, std::string &why) { return set_tail(o, v, why); }},
    {'t', "", true, [](Options &o, std::string_view v, std::string &why) { return tail_or_since(o, v, why); }},
    {'T', "", true,
     [](Options &o, std::string_view v, std::string &why) {
         // Set before the value is examined, so both the count and the time form follow.
         o.follow = true;
         return tail_or_since(o, v, why);
     }},
    {'o', "output", true,
     [](Options &o, std::string_view v, std::string &why) {
         static constexpr std::pair<std::string_view, Options::Format> formats[] = {
             {"short", Options::Format::text}, {"json", Options::Format::json}, {"cat", Options::Format::cat}};
         for (const auto &[name, format] : formats)
             if (v == name) {
                 o.format = format;
                 return true;
             }
         why = "-o " + std::string(v) + ": not one of short, json, cat";
         return false;
     }},
    {'v', "format", true,
     [](Options &o, std::string_view v, std::string &why) {
         // one word a -v, as logcat takes them; commas or spaces join more
         while (!v.empty()) {
             // With no separator left, find_first_of gives npos, the largest size_t, and min turns
             // that into the rest of the string.
             const size_t end = std::min(v.find_first_of(", "), v.size());
             // An empty piece is skipped, so "brief, color" works: brief is added, the space after
             // the comma yields a piece of length 0, then color is added.
             if (end > 0 && !add_format_word(o.line_format, v.substr(0, end), why))
                 return false;
             // Drops the separator along with the word, except at the end of the string, where
             // there is none to drop and end + 1 would overrun the view.
             v.remove_prefix(end < v.size() ? end + 1 : end);
         }
         return true;
     }},
    {'\0', "color", true,
     [](Options &o, std::string_view v, std::string &why) {
         static constexpr std::pair<std::string_view, Options::Colour> colours[] = {
             {"auto", Options::Colour::automatic}, {"always", Options::Colour::always},
             {"never", Options::Colour::never}};
         for (const auto &[name, c] : colours)
             if (v == name) {
                 o.colour = c;
                 return true;
             }
         why = "--color " + std::string(v) + ": not one of auto, always, never";
         return false;
     }},
    {'d', "", false, [](Options &, std::string_view, std::string &) { return true; }},
    {'L', "last", false,
     [](Options &o, std::string_view, std::string &) {
         o.runs.emplace_back("-2");
         return true;
     }},
    {'\0', "pid", true,
     [](Options &o, std::string_view v, std::string &why) {
         // Nine digits at most keep the value under 2147483647, so std::stol cannot overflow even
         // where long has 32 bits.
         if (!all_digits(v) || v.size() > 9) {
             why = "--pid " + std::string(v) + ": not a process number";
             return false;
         }
         o.filter.pids.push_back(std::stol(std::string(v)));
         return true;
     }},
    {'e', "grep", true,
     [](Options &o, std::string_view v, std::string &) {
         // Only stored here. parse_options compiles the patterns after the scan, so -i has the
         // same effect before or after -e.
         o.grep_patterns.emplace_back(v);
         return true;
     }},
    {'\0', "grep-tag", false,
     [](Options &o, std::string_view, std::string &) {
         o.filter.grep_scope = GrepScope::tag;
         return true;
     }},
    {'\0', "grep-line", false,
     [](Options &o, std::string_view, std::string &) {
         o.filter.grep_scope = GrepScope::line;
         return true;
     }},
    {'i', "ignore-case", false,
     [](Options &o, std::string_view, std::string &) {
         o.filter.ignore_case = true;
         return true;
     }},
};

// Expects a real letter: '\0' would match the first long-only row. The scan keeps to this, as
// long-only options come back as codes from long_base up.
const OptionRow *by_short(char c)
{
    for (const OptionRow &s : option_table)
        if (s.short_name == c)
            return &s;
    return nullptr;
}

const OptionRow *by_long(std::string_view name)
{
    if (name == "regex")  // logcat's name for it
        name = "grep";
    // The check for an empty long name keeps an empty argument from matching rows that have only a
    // letter, such as -s.
    for (const OptionRow &s : option_table)
        if (!s.long_name.empty() && s.long_name == name)
            return &s;
    return nullptr;
}

// getopt_long over the option table: options anywhere before "--", in
// clusters ("-sf", "-bmain"), long ones with "=VALUE" or the next word.
// Its own messages are kept back: the usage says what was wrong.
constexpr int help_code = 'h';
// Lies above every one-byte character code, so it cannot collide with an option letter, and below
// long_base, so it is not taken for a row index.
constexpr int version_code = 0x100;
constexpr int long_base = 0x200;   // a long-only row: long_base + its index

// Applies options to o as they are met, so o is partly filled when the result is wrong. Help or
// version ends the scan at once: a mistake before it is reported, one after it is not. operands
// receives views into the argv strings, which must outlive them.
Parsed scan_arguments(int argc, char **argv, Options &o, std::vector<std::string_view> &operands, std::string &why)
{
    std::string shorts = "+:h";   // '+' is dropped below: options may follow operands
    std::vector<option> longs;
    const size_t rows = sizeof option_table / sizeof option_table[0];
    for (size_t i = 0; i < rows; i++) {
        const OptionRow &row = option_table[i];
        if (row.short_name != '\0') {
            shorts += row.short_name;
            if (row.takes_value)
                shorts += ':';
        }
        // A long name whose row has a letter returns that letter, so --follow and -f reach the
        // same row by the same path. A long-only row has no letter to return and gives long_base
        // plus its index.
        if (!row.long_name.empty())
            longs.push_back({row.long_name.data(), row.takes_value ? required_argument : no_argument, nullptr,
                             row.short_name != '\0' ? row.short_name : static_cast<int>(long_base + i)});
    }
    const OptionRow *grep = by_long("grep");
    longs.push_back({"regex", required_argument, nullptr, grep->short_name});   // logcat's name for it
    longs.push_back({"help", no_argument, nullptr, help_code});
    longs.push_back({"version", no_argument, nullptr, version_code});
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    // Leaves ':' as the first character, which makes getopt return ':' for a missing value and '?'
    // for an unknown option; without it both would be '?'.
    shorts.erase(0, 1);

    opterr = 0;
    optind = 0;   // a fresh scan, also when called again
    int code;
    while ((code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        // After a long option optind already points past its word, so this is the text to quote
        // for an unknown long name, which has no letter in optopt.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (code == help_code)
            return Parsed::help;
        if (code == version_code)
            return Parsed::version;
        if (code == '?' || code == ':') {
            const std::string name = optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : word;
            why = code == ':' ? name + ": a value is missing" : name + ": no such option";
            if (code == '?' && optopt == 0 && word.find('=') != std::string::npos)
                why = word.substr(0, word.find('=')) + " takes no value";
            return Parsed::wrong;
        }
        const OptionRow *row = code >= long_base ? &option_table[code - long_base] : by_short(static_cast<char>(code));
        if (row == nullptr || !row->apply(o, optarg != nullptr ? std::string_view(optarg) : std::string_view(), why))
            return Parsed::wrong;
    }
    // getopt_long has by now moved the operands behind the options in argv, so they sit from
    // optind to the end in the order typed.
    for (int i = optind; i < argc; i++)
        operands.emplace_back(argv[i]);
    return Parsed::run;
}

// The view is copied because stat needs a NUL-terminated path. stat follows symbolic links, so a
// link to a directory counts; a path that cannot be examined does not.
bool is_directory(std::string_view path)
{
    struct stat st;
    return stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs once the whole line is read, since either option of a conflicting pair may come first.
bool check_together(const Options &o, std::string &why)
{
    if (o.follow && o.action != Options::Action::print) {
        why = "-f prints and follows the text; it goes with neither --list nor --files";
        return false;
    }
    // Only the literal words current and -1 count as the current run here. So -f --run -2 is
    // refused, as is -f -L, while -f --run -2 --run current passes.
    if (o.follow && !o.runs.empty() && std::find(o.runs.begin(), o.runs.end(), "current") == o.runs.end() &&
        std::find(o.runs.begin(), o.runs.end(), "-1") == o.runs.end()) {
        why = "-f follows the current files: --run must name current too";
        return false;
    }
    return true;
}

}  // namespace

// No stream chosen means every stream: the none_of test answers true for any index until the first
// one is set.
bool Options::wants(int stream) const
{
    return streams[stream] || std::none_of(streams.begin(), streams.end(), [](bool b) { return b; });
}

// The order of operands is fixed: directories, at most one stream, then filterspecs. On a wrong
// result why says what failed and o may be partly filled.
Parsed parse_options(int argc, char **argv, Options &o, std::string &why)
{
    std::vector<std::string_view> operands;
    Parsed p = scan_arguments(argc, argv, o, operands, why);
    if (p != Parsed::run)
        return p;
    if (operands.empty()) {
        why = "no LOGDIR";
        return Parsed::wrong;
    }
    // The first operand is taken as a directory without a check, even if it is spelt like a
    // stream.
    o.logdirs.emplace_back(operands[0]);
    // From the second operand on, a stream name wins over a directory of the same name. The first
    // word that is not a directory ends the list, so a mistyped path without a colon reaches the
    // stream test below and is refused there.
    size_t next = 1;
    // More directories are more places of the same device.
    while (next < operands.size() && stream_index(operands[next]) < 0 && is_directory(operands[next]))
        o.logdirs.emplace_back(operands[next++]);
    // An operand after them without a colon is the stream; today's
    // "morvex-cat LOGDIR STREAM" is this case.
    if (operands.size() > next && operands[next].find(':') == std::string_view::npos) {
        int s = stream_index(operands[next]);
        if (s < 0) {
            why = std::string(operands[next]) + ": neither a stream nor a directory";
            return Parsed::wrong;
        }
        // Adds to what -b chose: -b main with the operand radio selects both.
        o.streams[s] = true;
        next++;
    }
    // Counts operands only, so -s alone does not keep ANDROID_LOG_TAGS from being read.
    const bool specs_given = next < operands.size();
    for (; next < operands.size(); next++)
        if (!add_filterspec(o.filter, operands[next], why)) {
            why = std::string(operands[next]) + ": " + why;
            return Parsed::wrong;
        }
    // as logcat: the default filterspecs when the command line gives none
    const char *env_tags = getenv("ANDROID_LOG_TAGS");
    if (!specs_given && env_tags != nullptr) {
        std::string_view tags = env_tags;
        while (!tags.empty()) {
            const size_t start = tags.find_first_not_of(" \t\n");
            // Only blanks are left, as after a trailing space. Leaving here also keeps npos out of
            // remove_prefix.
            if (start == std::string_view::npos)
                break;
            tags.remove_prefix(start);
            // The word runs to the next blank or to the end of the string. For " a:I *:S" the
            // first pass skips one blank and takes "a:I", the second takes "*:S".
            const size_t end = std::min(tags.find_first_of(" \t\n"), tags.size());
            if (!add_filterspec(o.filter, tags.substr(0, end), why)) {
                why = "ANDROID_LOG_TAGS: " + std::string(tags.substr(0, end)) + ": " + why;
                return Parsed::wrong;
            }
            tags.remove_prefix(end);
        }
    }
    for (const std::string &pattern : o.grep_patterns)
        if (!add_pattern(o.filter, pattern, why)) {
            why = "--grep " + pattern + ": " + why;
            return Parsed::wrong;
        }
    return check_together(o, why) ? Parsed::run : Parsed::wrong;
}

// Returns how far back a word counts, 2 for "-2", or 0 when it is not of that form: "2", "-", "-x"
// and more than 18 digits all give 0. "-0" gives 0 too, so it is treated as not relative.
long long run_is_relative(std::string_view wanted)
{
    if (wanted.size() < 2 || wanted[0] != '-' || !all_digits(wanted.substr(1)))
        return 0;
    return std::stoll(std::string(wanted.substr(1)));
}

// Handles names and set numbers only. A word such as -1 does not match the current run here;
// run_is_relative is what recognises those.
bool run_matches(const Run &run, std::string_view wanted)
{
    // Lets a folder name be given with trailing slashes, and stops at one character so that a lone
    // "/" is not emptied.
    while (wanted.size() > 1 && wanted.back() == '/')
        wanted.remove_suffix(1);
    switch (run.kind) {
    case Run::last:
        return wanted == LAST_SET;
    case Run::current:
        return wanted == "current";
    case Run::numbered:
        break;
    }
    if (wanted == run.folder)
        return true;
    // Unlike all_digits this sets no limit on length, because the digits are passed on as text
    // rather than converted.
    bool digits = !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    return digits && compare_decimal(wanted, run.number) == 0;
}

}  // namespace morvex_cat
