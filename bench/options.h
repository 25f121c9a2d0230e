// The command line of a benchmark program: a table of its options, each a
// name and what it does with its value, read by one parser, so that every
// benchmark answers a missing value, a bad number, an unknown option and
// --help alike.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace bench {

struct CommandLine {
    const char *program;   // the name its messages start with
    const char *usage;     // the usage lines, each ending in a newline
};

// Says what is wrong, when anything is, and how to call the program; exit
// status 2.
[[noreturn]] inline void usage_exit(const CommandLine &line, const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "%s: %s\n", line.program, why.c_str());
    fprintf(stderr, "%s", line.usage);
    exit(2);
}

struct Option {
    std::string name;   // "--entries"
    bool takes_value;
    std::function<void(const char *value)> take;   // null `value` for a flag
};

inline Option with_value(std::string name, std::function<void(const char *value)> take)
{
    return {std::move(name), true, std::move(take)};
}

inline Option flag(std::string name, std::function<void()> set)
{
    return {std::move(name), false, [set](const char *) { set(); }};
}

// An option whose value is kept as it is written.
inline Option text(std::string name, std::string *out)
{
    return with_value(std::move(name), [out](const char *value) { *out = value; });
}

// --platform legacy|logd: the device the benchmark plays.
inline Option platform(const CommandLine &line, sim::Platform *out)
{
    return with_value("--platform", [&line, out](const char *value) {
        if (!sim::parse_platform(value, out))
            usage_exit(line, "--platform takes legacy or logd");
    });
}

inline void parse_command_line(int argc, char **argv, const CommandLine &line, const std::vector<Option> &options)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            usage_exit(line, "");
        const Option *found = nullptr;
        for (const Option &o : options) {
            if (o.name == arg)
                found = &o;
        }
        if (found == nullptr)
            usage_exit(line, "unknown option " + arg);
        if (found->takes_value && i + 1 >= argc)
            usage_exit(line, arg + " needs a value");
        found->take(found->takes_value ? argv[++i] : nullptr);
    }
}

// A whole decimal number, not negative.
inline uint64_t count_value(const CommandLine &line, const char *text, const std::string &option)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        usage_exit(line, "bad number for " + option);
    return v;
}

// A number above 0.
inline double positive_value(const CommandLine &line, const char *text, const std::string &option)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0))
        usage_exit(line, "bad number for " + option);
    return v;
}

}  // namespace bench
