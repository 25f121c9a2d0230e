// A message of the log service's reader socket, checked against what its
// header claims before its entry is put into the entry buffer.
#include <gtest/gtest.h>

#include <string>

#include "collect/collect.h"

namespace {

// Builds reader messages byte by byte, low byte first, and passes them to service_entry_to_buffer
// with a source index and a limited room. Each case states the returned size, or -1 for a refusal,
// and the payload expected behind the 20-byte entry header. Header fields are set independently of
// the real sizes, so a message can claim more or less than it holds.
std::string le16(uint32_t v)
{
    return std::string{char(v & 0xff), char((v >> 8) & 0xff)};
}

std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

// The length is given because the text contains zero bytes: 1 priority byte, "Tag" and its zero,
// "hello" and its zero make 11.
const std::string kText("\x04Tag\0hello\0", 11);

// len, hdr_size, pid 7, tid 8, sec, nsec 9, then `extra` header bytes and the payload.
std::string message(uint32_t len, uint32_t header, const std::string &extra, const std::string &payload)
{
    return le16(len) + le16(header) + le32(7) + le32(8) + le32(1718000000) + le32(9) + extra + payload;
}

struct Case {
    const char *name;
    int index;
    std::string message;
    // Counts header and payload together: 20 + 11 = 31 for the usual text.
    ssize_t valid;          // -1: no entry
    std::string payload;    // what the entry buffer holds behind its header
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ServiceEntry : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceEntry, TakenOnlyAsItsHeaderAllows)
{
    const Case &c = GetParam();
    constexpr size_t room = LOGGER_ENTRY_HEADER_SIZE + 64;
    std::string entry(room + 8, '\x55');   // 8 guard bytes behind the room
    ssize_t valid = service_entry_to_buffer(c.index, c.message.data(), c.message.size(), entry.data(), room);
    EXPECT_EQ(valid, c.valid);
    // Checked before the return below, so a refused message must leave the guard bytes alone too.
    EXPECT_EQ(entry.substr(room), std::string(8, '\x55')) << "written past the room";
    if (valid < 0)
        return;
    // The length written is that of the payload kept, not the one claimed: a claim of 500 with 11
    // bytes sent gives 11.
    EXPECT_EQ(entry.substr(0, 2), le16(uint32_t(c.payload.size())));
    EXPECT_EQ(entry.substr(2, 2), le16(0));
    EXPECT_EQ(entry.substr(4, 16), c.message.substr(4, 16)) << "pid, tid and time as sent";
    EXPECT_EQ(entry.substr(20, size_t(valid) - 20), c.payload);
}

// A 24-byte header's extra field is not held against the index, so 1000 passes at index 1. From 28
// bytes on it must equal the index. The payload is cut to the claim, the bytes sent and the room,
// whichever is smallest: 100 bytes into 64 give 20 + 64 = 84.
INSTANTIATE_TEST_SUITE_P(
    Messages, ServiceEntry,
    ::testing::Values(
        Case{"Version1", 0, message(11, 20, "", kText), 31, kText},
        Case{"Version2EuidIsNoLogId", 1, message(11, 24, le32(1000), kText), 31, kText},
        Case{"Version3", 2, message(11, 24, le32(2), kText), 31, kText},
        Case{"Version4", 3, message(11, 28, le32(3) + le32(1000), kText), 31, kText},
        Case{"Version4OfAnotherStream", 0, message(11, 28, le32(1) + le32(1000), kText), -1, ""},
        Case{"Version4LogIdOutOfRange", 0, message(11, 28, le32(0xffffffff) + le32(0), kText), -1, ""},
        Case{"LongerHeaderOfALaterVersion", 1, message(11, 32, le32(1) + le32(0) + le32(0), kText), 31, kText},
        Case{"HeaderSmallerThanTwenty", 0, message(11, 16, "", kText), -1, ""},
        Case{"HeaderLargerThanTheMessage", 0, message(11, 60, "", kText), -1, ""},
        Case{"HeaderIsTheWholeMessage", 0, message(0, 20, "", ""), 20, ""},
        Case{"ShortMessage", 0, message(11, 20, "", kText).substr(0, 19), -1, ""},
        Case{"EmptyMessage", 0, "", -1, ""},
        Case{"LengthClaimsMoreThanSent", 0, message(500, 20, "", kText), 31, kText},
        Case{"LengthClaimsLess", 0, message(5, 20, "", kText), 25, kText.substr(0, 5)},
        Case{"PayloadLargerThanTheRoom", 0, message(100, 20, "", std::string(100, 'p')), 84, std::string(64, 'p')}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
