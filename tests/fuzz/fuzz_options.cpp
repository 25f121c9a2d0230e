// Fuzz target: the option scan, on a command line or on the property value
// split into one. The input's first byte chooses: even, the rest is a
// property value (cut to the 91 bytes a property holds); odd, the rest is a
// command line, its arguments separated by NUL bytes. A scan that asks for
// the help text stops there, as the daemon would; one that ends leaves
// option values within their bounds.
#include <stdlib.h>
#include <string.h>

#include <getopt.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "files/files.h"
#include "fuzz.h"
#include "platform/cutils.h"

namespace {

const DaemonConfig defaults = config;

bool points_into(const char *p, char *const *args, int count, const char *fallback)
{
    if (p == fallback)
        return true;
    for (int i = 0; i < count; i++) {
        if (p >= args[i] && p <= args[i] + strlen(args[i]))
            return true;
    }
    return false;
}

void check_scan(int argc, char **argv)
{
    config = defaults;
    if (scan_options(argc, argv) != 0)
        return;
    if (config.set_size_mb == 0 || config.backup_sets == 0 || (config.sequential_move | config.use_secondary) > 1)
        abort();
    if (!points_into(config.collect_letters, argv, argc, defaults.collect_letters) ||
        !points_into(config.format_name, argv, argc, defaults.format_name))
        abort();
    for (char letter : channel_letters)
        if (channel_selected(letter) != (strchr(config.collect_letters, letter) != nullptr))
            abort();
    for (const StorageShare &share : {config.max_use, config.keep_free})
        if (share.amount < 0 || (share.percent != 0 && share.percent != 1) || (share.percent && share.amount > 100))
            abort();
    int32_t limit = size_limit_for(LOC_SECONDARY);
    if (limit < 1048576 || limit > 1000 * 1048576)
        abort();
    if (preferred_location() != (config.use_secondary ? LOC_SECONDARY : LOC_INTERNAL))
        abort();
}

void property_case(const uint8_t *data, size_t size)
{
    char value[PROPERTY_VALUE_MAX] = {};
    memcpy(value, data, size < PROPERTY_VALUE_MAX - 1 ? size : PROPERTY_VALUE_MAX - 1);
    const char *end = value + strlen(value);
    int count = -1;
    char **args = split_config_value(value, &count);
    if (count < 1 || count > 12 || args[count] != nullptr || strcmp(args[0], "morvex") != 0)
        abort();
    for (int i = 1; i < count; i++) {
        if (args[i] < value || args[i] >= end || args[i][0] == '\0' || strpbrk(args[i], " ,") != nullptr)
            abort();
    }
    check_scan(count, args);
    free(args);
}

void command_line_case(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = {"morvex"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 32; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty() && words.size() < 32)
        words.push_back(word);
    // Each argument in an allocation of its own size: a look past it is caught.
    std::vector<char *> argv;
    for (const std::string &w : words) {
        char *arg = static_cast<char *>(malloc(w.size() + 1));
        memcpy(arg, w.c_str(), w.size() + 1);
        argv.push_back(arg);
    }
    argv.push_back(nullptr);
    check_scan(static_cast<int>(words.size()), argv.data());
    for (char *arg : argv)
        free(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    opterr = 0;   // the scanner's complaints would drown the fuzzer's output
    if (data[0] % 2 == 0)
        property_case(data + 1, size - 1);
    else
        command_line_case(data + 1, size - 1);
    config = defaults;
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    std::vector<std::string> seeds;
    for (const char *property : {"-c mrsek -f threadtime -s 50 -b 15 -q -x", " ,, -c,mr ,-x,", "--collect=mk --ext",
                                 "-s 0 -b abc -s -5 -b 99999999999", "-qxq -cmr -fbrief", "a b c d e f g h i j k l m n",
                                 "--seq --sdcard --size 1000 --backup 1", "-h", "-z", "-c", "--format", ", ,",
                                 "-m 2048 -k 10% -m 0", "--max-use=100% --keep-free 99% -k 100%",
                                 "-m5%% -k-1 -m 99999999999 -k %"}) {
        seeds.push_back(std::string(1, '\0') + property);
    }
    for (std::string line : {std::string("-c\0mr\0-f\0long\0-x", 17), std::string("--size=7\0--backup\0-3", 20),
                             std::string("-qx\0--\0-h", 9), std::string("plain\0-c\0m\0words", 17),
                             std::string("--coll\0m", 8), std::string("-cmrs\0-s1001", 12),
                             std::string("-m\0 12\0--keep-free=0%", 21)}) {
        seeds.push_back(std::string(1, '\1') + line);
    }
    return seeds;
}
