// Time-zone bundles for the tests, laid out as the device's tzdata file:
// a 12-byte header naming the data version, three big-endian offsets (the
// index, the data, the zone table), then 52-byte index entries (the name
// NUL-padded to 40 bytes, the record's start from the data offset, its
// length, the raw offset), the TZif records and the zone table. The records
// are the machine's own zone files (Debian's tzdata).
#pragma once

#include <stdint.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tztest {

constexpr const char *kZoneInfoDir = "/usr/share/zoneinfo";
constexpr const char *kSystemBundle = "system/usr/share/zoneinfo/tzdata";
constexpr const char *kDataBundle = "data/misc/zoneinfo/current/tzdata";

struct Zone {
    std::string name;
    std::string record;   // a TZif file
};

inline std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline void put_be32(std::string &s, size_t at, uint32_t v)
{
    s.replace(at, 4, be32(v));
}

// The machine's zone file of that name; throws when there is none, so that
// a machine without tzdata fails loudly rather than testing nothing.
inline std::string zone_file(const std::string &name)
{
    std::ifstream in(std::string(kZoneInfoDir) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string record = text.str();
    if (!in || record.compare(0, 4, "TZif") != 0)
        throw std::runtime_error("no zone file for " + name + " in " + kZoneInfoDir + " (package tzdata)");
    return record;
}

inline Zone system_zone(const std::string &name)
{
    return {name, zone_file(name)};
}

// Where the footer of a TZif record (version 2 and later) starts: the line
// end before the rule string, which runs to the record's last byte.
inline size_t footer_start(const std::string &record)
{
    if (record.size() < 2 || record.back() != '\n')
        throw std::runtime_error("TZif record without a footer");
    return record.rfind('\n', record.size() - 2);
}

inline std::string footer_rule(const std::string &record)
{
    size_t start = footer_start(record);
    return record.substr(start + 1, record.size() - start - 2);
}

inline std::string with_rule(const std::string &record, const std::string &rule)
{
    return record.substr(0, footer_start(record)) + "\n" + rule + "\n";
}

// Byte offsets in a bundle made by `bundle` below.
constexpr size_t kHeaderSize = 24;
constexpr size_t kIndexEntrySize = 52;
constexpr size_t kIndexOffsetAt = 12;
constexpr size_t kDataOffsetAt = 16;
inline size_t index_entry_at(size_t i)
{
    return kHeaderSize + i * kIndexEntrySize;
}
inline size_t record_start_at(size_t i)
{
    return index_entry_at(i) + 40;
}
inline size_t record_length_at(size_t i)
{
    return index_entry_at(i) + 44;
}

// The zones in the order given (a real bundle sorts them by name).
inline std::string bundle(const std::vector<Zone> &zones, const std::string &version = "tzdata2025b")
{
    std::string index;
    std::string data;
    for (const Zone &z : zones) {
        std::string name = z.name.substr(0, 40);
        name.resize(40, '\0');
        index += name + be32(uint32_t(data.size())) + be32(uint32_t(z.record.size())) + be32(0);
        data += z.record;
    }
    std::string zone_table;
    for (const Zone &z : zones)
        zone_table += "XX\t" + z.name + "\n";
    std::string header = version.substr(0, 11);
    header.resize(12, '\0');
    uint32_t index_offset = uint32_t(kHeaderSize);
    uint32_t data_offset = index_offset + uint32_t(index.size());
    header += be32(index_offset) + be32(data_offset) + be32(data_offset + uint32_t(data.size()));
    return header + index + data + zone_table;
}

inline std::vector<Zone> system_zones(const std::vector<std::string> &names)
{
    std::vector<Zone> zones;
    for (const std::string &n : names)
        zones.push_back(system_zone(n));
    return zones;
}

}  // namespace tztest
