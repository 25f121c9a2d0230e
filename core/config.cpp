// The configuration: options from the command line or the property, the help
// text, and apply_config, which turns the option values into the channel
// selection and the line format. Where logging goes, storage decides from
// the configuration (storage/location.cpp).
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "files/files.h"
#include "platform/cutils.h"
#include "platform/device.h"

// The two flags start on: a daemon given no option source at all runs with
// both. Every option scan clears them first.
DaemonConfig config = {
    "mrsekc",      // collect_letters: crash reports too, where the platform has them
    "threadtime",  // format_name
    50,            // set_size_mb
    10,            // backup_sets
    1,             // sequential_move
    1,             // use_secondary
    {10, 1},       // max_use: 10 % of the file system (capped, see files/budget.cpp)
    {15, 1},       // keep_free: 15 % of the file system
};

AndroidLogFormat *log_format = nullptr;
EventTagMap *event_tag_map = nullptr;

static constexpr const char *CONFIG_PROPERTY = "persist.log.morvex.config";
static constexpr int PROPERTY_ARGV_SIZE = 13;   // program name, 11 tokens, null
static constexpr int PROPERTY_TOKENS_MAX = 11;

// Filled once and split in place; the option values may point into it.
static char property_value[PROPERTY_VALUE_MAX];

static constexpr const char *SHORT_OPTIONS = "c:f:s:b:qxm:k:h";
static const struct option long_options[] = {
    {"collect", required_argument, nullptr, 'c'},
    {"format", required_argument, nullptr, 'f'},
    {"size", required_argument, nullptr, 's'},
    {"backup", required_argument, nullptr, 'b'},
    {"seq", no_argument, nullptr, 'q'},
    {"sdcard", no_argument, nullptr, 'x'},
    {"ext", no_argument, nullptr, 'x'},
    {"max-use", required_argument, nullptr, 'm'},
    {"keep-free", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

static constexpr const char *help_lines[] = {
    "\nUsage for morvex:",
    "  -c, --collect:\t Streams to collect: m r e s k, c (crash, log service only)",
    "  -f, --format:\t Logcat format option",
    "  -s, --size:\t Maximum set size in MB",
    "  -b, --backup:\t Max number for backup log folders",
    "  -q, --seq:\t Keep logs sequential when moving",
    "  -x, --ext:\t Store to external storage if available",
    "  -m, --max-use:\t Most space the logs take, in MB or % of the storage",
    "  -k, --keep-free:\t Least space kept free, in MB or % of the storage",
    "  -h, --help:\t usage help",
    "Example: morvex -c mrsek -f threadtime -s 50 -b 15 -q -x",
};

void print_help(void)
{
    for (const char *line : help_lines)
        puts(line);
    exit(0);
}

// atoi semantics, the value 0 (also for text that is no number) giving the default.
static int32_t number_or(const char *text, int32_t fallback)
{
    int32_t value = atoi(text);
    return value == 0 ? fallback : value;
}

// The two settings of the storage budget; 0 turns a rule off. A value that
// is no size keeps the default and says so: a device must not end up
// logging nothing for a typo in its property.
struct ShareOption {
    char letter;
    const char *name;
    StorageShare DaemonConfig::*field;
    int32_t percent_max;   // keeping all of a file system free would keep no log at all
    StorageShare fallback;
};
static constexpr ShareOption share_options[] = {
    {'m', "max-use", &DaemonConfig::max_use, 100, {10, 1}},
    {'k', "keep-free", &DaemonConfig::keep_free, 99, {15, 1}},
};

// "N" (MiB) or "N%" (of the file system), N decimal digits and nothing else.
static int parse_share(const char *text, int32_t percent_max, StorageShare *out)
{
    int64_t value = 0;
    const char *at = text;
    for (; *at >= '0' && *at <= '9'; at++) {
        value = value * 10 + (*at - '0');
        if (value > INT32_MAX)
            return -1;
    }
    if (at == text)
        return -1;
    int percent = *at == '%';
    if (percent)
        at++;
    if (*at != '\0' || (percent && value > percent_max))
        return -1;
    *out = {int32_t(value), percent};
    return 0;
}

// A host run keeps its logs on the host's own disk, which it shares with
// everything else on the machine: a share of that disk says nothing of a
// device, and how full the disk is must not decide what a test keeps. The
// simulator marks its sysroots so; the budget then has no rule unless -m or
// -k sets one. A device always has the default rule.
static int host_budget_unset(void)
{
    return host_flag("no-default-budget");
}

static StorageShare share_default(const ShareOption &option)
{
    return host_budget_unset() ? StorageShare{0, 0} : option.fallback;
}

static int set_share(char letter, const char *text)
{
    for (const ShareOption &option : share_options) {
        if (option.letter != letter)
            continue;
        StorageShare &field = config.*option.field;
        if (parse_share(text, option.percent_max, &field) != 0) {
            field = share_default(option);
            __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG,
                                "--%s %.32s is not a size (MB, or a percentage such as 10%%); %d%% is used",
                                option.name, text, int(field.amount));
        }
        return 0;
    }
    return -1;
}

int scan_options(int argc, char **argv)
{
    config.sequential_move = 0;
    config.use_secondary = 0;
    option_texts = {nullptr, nullptr};
    // 0 restarts the scanner from scratch (glibc and bionic alike), also
    // after a scan that stopped in the middle of a cluster of options.
    optind = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
        switch (opt) {
        case 'c': config.collect_letters = optarg; break;
        case 'f': config.format_name = optarg; break;
        case 's': config.set_size_mb = number_or(optarg, 50); option_texts.size = optarg; break;
        case 'b': config.backup_sets = number_or(optarg, 10); option_texts.backup = optarg; break;
        case 'q': config.sequential_move = 1; break;
        case 'x': config.use_secondary = 1; break;
        case 'm':
        case 'k': set_share(char(opt), optarg); break;
        case 'h': return -1;
        default: report_bad_option(argc, argv, SHORT_OPTIONS); return -1;
        }
    }
    return 0;
}

void read_options(int argc, char **argv)
{
    if (scan_options(argc, argv) < 0)
        print_help();
}

char **split_config_value(char *text, int *count)
{
    char **args = static_cast<char **>(malloc(PROPERTY_ARGV_SIZE * sizeof(char *)));
    if (args == nullptr)
        exit(1);
    int n = 0;
    args[n++] = const_cast<char *>("morvex");
    for (char *token = strtok(text, " ,"); token != nullptr && n <= PROPERTY_TOKENS_MAX;
         token = strtok(nullptr, " ,"))
        args[n++] = token;
    args[n] = nullptr;
    *count = n;
    return args;
}

void load_config(int argc, char **argv)
{
    for (const ShareOption &option : share_options)
        config.*option.field = share_default(option);
    if (argc > 1) {
        read_options(argc, argv);
        report_config_mistakes();
        return;
    }
    property_get(CONFIG_PROPERTY, property_value, "");
    if (property_value[0] == '\0')
        return;
    int count = 0;
    char **args = split_config_value(property_value, &count);
    read_options(count, args);
    free(args);
    report_config_mistakes();
}

int channel_selected(char letter)
{
    return strchr(config.collect_letters, letter) != nullptr && letter != '\0';
}

void apply_config(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        channels[i].enabled = channel_present(i) && channel_selected(channel_letters[i]);
    if (log_format == nullptr)
        log_format = android_log_format_new();
    AndroidLogPrintFormat print_format = android_log_formatFromString(config.format_name);
    if (print_format != FORMAT_OFF)
        android_log_setPrintFormat(log_format, print_format);
    channels[CH_VOLD].enabled = 1;
    source_table_changes++;   // a channel collected now or no longer: its source waits or pauses
}
