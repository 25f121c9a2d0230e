// Telling the system log about configuration mistakes. init discards the
// daemon's standard output and error, so the help text and getopt's
// complaint reach nobody on a device: each mistake is also said once, at
// start, on the system log, naming the value and what is used instead. What
// the daemon does with the value stays as it is.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "files/files.h"

OptionTexts option_texts = {nullptr, nullptr};

static constexpr int64_t MIB = 1048576;

// The option word getopt stopped at. An unknown short option may sit in a
// cluster ("-qz"), so it is named by its letter; an unknown long option by
// the word, which getopt has stepped past.
void report_bad_option(int argc, char **argv, const char *short_options)
{
    int letter = optopt;
    if (letter != 0 && letter != ':' && strchr(short_options, letter) != nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Option -%c needs a value: morvex shows its help and ends.",
                            letter);
        return;
    }
    if (letter != 0) {
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Unknown option -%c: morvex shows its help and ends.", letter);
        return;
    }
    const char *word = optind >= 1 && optind <= argc ? argv[optind - 1] : nullptr;
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Unknown option %.64s: morvex shows its help and ends.",
                        word != nullptr ? word : "?");
}

// 1 when `text` is a whole decimal number, as atoi reads it: optional sign,
// digits, nothing after them.
static int whole_number(const char *text)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return 0;
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == '\0';
}

static void report_size(const char *text)
{
    int32_t value = config.set_size_mb;
    if (!whole_number(text))
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "Set size \"%.32s\" is not a number: %d MB is used.", text,
                            int(value));
    else if (size_limit_for(LOC_EXTERNAL) != int64_t(value) * MIB)
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "Set size %d MB is out of range: cards keep a limit of %d MB.",
                            int(value), int(size_limit_for(LOC_EXTERNAL) / MIB));
}

static void report_backup(const char *text)
{
    int32_t value = config.backup_sets;
    if (!whole_number(text))
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "Backup count \"%.32s\" is not a number: %d is used.", text,
                            int(value));
    else if (value < 0)
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG,
                            "Backup count %d is below 0: no archive folder is pruned.", int(value));
}

static void report_format(const char *name)
{
    if (name != nullptr && android_log_formatFromString(name) == FORMAT_OFF)
        __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "Unknown format \"%.32s\": lines are written in brief.",
                            name);
}

void report_config_mistakes(void)
{
    report_format(config.format_name);
    if (option_texts.size != nullptr)
        report_size(option_texts.size);
    if (option_texts.backup != nullptr)
        report_backup(option_texts.backup);
}
