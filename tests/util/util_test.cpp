/*
 * Checks the shared helpers one at a time: size text, string copies, hex dumps, descriptor flags,
 * fatal allocation, waits on descriptors and JSON output. Where the input has many edge cases, a
 * table pairs each input with its exact expected text and one loop runs them. The descriptor flag
 * and allocation tests run on a simulated machine, installed for the length of the test by a guard
 * object, while the waits use a real pipe.
 */
#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "sim/sim_machine.h"
#include "util/log.h"
#include "util/util.h"

namespace {

// The unit is chosen from the exact count, before rounding: 1048575 is still below 1024 * 1024, so
// it prints as 1024.0 Kb, and one more byte gives 1.0 Mb. Tb is the last unit, so UINT64_MAX,
// about 2^64 / 2^40, shows as 16777216.0 Tb.
TEST(SizeText, UnitFollowsTheCount) {
    struct Case {
        std::uint64_t count;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 Kb"},
        {1536, "1.5 Kb"},
        {1048575, "1024.0 Kb"},
        {1048576, "1.0 Mb"},
        {80026361856ULL, "74.5 Gb"},
        {(1ULL << 40) - 1, "1024.0 Gb"},
        {1ULL << 40, "1.0 Tb"},
        {UINT64_MAX, "16777216.0 Tb"},
        {7939123, "7.6 Mb"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(size_text(c.count), c.text) << c.count;
}

TEST(SizeText, OneSharedBuffer) {
    const char* a = size_text(1);
    const char* b = size_text(2048);
    // Both calls return the same address, so the second overwrites the first's text: a caller must
    // use or copy a result before asking for another.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "2.0 Kb");
}

TEST(PrintableCopy, KeepsPrintableBytesAndStopsAtNul) {
    // The first row gives its length explicitly, or the string would end at its embedded NUL. The
    // tab is dropped and the copy goes on to C; the NUL ends it, so DEF is never reached.
    struct Case {
        std::string bytes;
        int len;
        std::string want;
    } cases[] = {
        {std::string("AB\tC\0DEF", 8), 8, "ABC"},
        {std::string(20, ' '), 20, std::string(20, ' ')},
        {"\x7f\x80\xff~ok", 6, "~ok"},
        {"abcdef", 3, "abc"},
    };
    for (const auto& c : cases) {
        char* s = printable_copy(c.bytes.data(), c.len);
        EXPECT_EQ(std::string(s), c.want);
        std::free(s);
    }
    // A null source still yields an allocated empty string, which the caller frees like any other.
    char* empty = printable_copy(nullptr, 16);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(Strlcpy, BoundedAndAlwaysTerminated) {
    char dst[8];
    std::memset(dst, 'q', sizeof dst);
    // A size of 5 leaves room for four characters and the NUL. The result is the source's full
    // length, 10, so a result not below the size tells of truncation.
    EXPECT_EQ(strlcpy(dst, "0123456789", 5), 10u);
    EXPECT_STREQ(dst, "0123");
    EXPECT_EQ(dst[5], 'q');
    EXPECT_EQ(strlcpy(dst, "ab", 8), 2u);
    EXPECT_STREQ(dst, "ab");
    std::memset(dst, 'q', sizeof dst);
    // With a size of zero or less nothing is written, not even a terminator, yet the source's
    // length is still returned.
    EXPECT_EQ(strlcpy(dst, "ab", 0), 2u);
    EXPECT_EQ(strlcpy(dst, "ab", -3), 2u);
    EXPECT_EQ(dst[0], 'q');
}

TEST(NoneIfNull, ShowsAbsentStrings) {
    EXPECT_STREQ(none_if_null(nullptr), "(none)");
    const char* s = "";
    // Compares addresses, not text: an empty string is present and comes back as the same pointer.
    EXPECT_EQ(none_if_null(s), s);
}

TEST(Hexdump, LinesOfSixteenWithBlankColumnsOutsideTheRange) {
    unsigned char buf[32];
    for (int i = 0; i < 32; i++)
        buf[i] = static_cast<unsigned char>(0x40 + i);
    buf[6] = 0x20;  // a blank shows as a full stop
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // Twenty bytes from offset 5 are buf[5] to buf[24], 0x45 to 0x58: eleven on the first line,
    // nine on the second.
    hexdump(out, buf, 5, 20);
    // Closing the stream flushes it and makes text and size final; the buffer is then the caller's
    // to free.
    std::fclose(out);
    std::string want =
        "000000:" + std::string(5 * 3, ' ') + " 45 20 47 48 49 4a 4b 4c 4d 4e 4f" + "   " + "     E.GHIJKLMNO\n" +
        "000010: 50 51 52 53 54 55 56 57 58" + std::string(7 * 3, ' ') + "   " + "PQRSTUVWX       \n";
    EXPECT_EQ(std::string(text, size), want);
    std::free(text);
}

TEST(Nonblock, ClearAndSetTheFlagOnly) {
    sim::SimMachine m;
    sim::Installed guard(m);
    auto node = std::make_shared<sim::Node>();
    m.add_node("/dev/sdq", node);
    int fd = m.open("/dev/sdq", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(clear_nonblock(fd), 0);
    // The access mode must survive, so the helper has to change one bit of the flags it read.
    EXPECT_EQ(m.fcntl(fd, F_GETFL, 0), O_RDWR);
    EXPECT_EQ(set_nonblock(fd), 0);
    EXPECT_EQ(m.fcntl(fd, F_GETFL, 0), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(clear_nonblock(9999), -1);
    m.close(fd);
}

TEST(Xalloc, FailureIsFatalWithTheCountAsSignedInt) {
    sim::SimMachine m;
    sim::Installed guard(m);
    // Sends the message to standard output, where the capture can see it; the global is set back
    // to 1 afterwards for later tests.
    use_syslog = 0;
    testing::internal::CaptureStdout();
    bool aborted = false;
    try {
        // Only the low 32 bits reach the message: 2^62 + 5 is printed as 5.
        xalloc((1ULL << 62) + 5);
    } catch (const sim::Ended& e) {
        aborted = e.how == sim::Ended::Abort;
    }
    std::string out = testing::internal::GetCapturedStdout();
    use_syslog = 1;
    EXPECT_TRUE(aborted);
    EXPECT_NE(out.find("(xalloc):xalloc(5) failed\n"), std::string::npos) << out;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(out.rfind("util:", 0), 0u);
}

TEST(Waits, SelectBased) {
    EXPECT_EQ(sleep_us(1000), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // An empty pipe must give 0 at once: a blocking check would hang here, as nothing has been
    // written yet.
    EXPECT_EQ(fd_readable(p[0]), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(fd_readable(p[0]), 1);
    close(p[0]);
    close(p[1]);
}

TEST(JsonString, ValidUtf8WhateverTheBytes) {
    struct Case {
        std::string raw;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"QM00001", "\"QM00001\""},
        {"Z\"1\\2\n3", "\"Z\\\"1\\\\2\\n3\""},
        // Controls and DEL as \u escapes, a tab as \t.
        {std::string("a\tb\x01\x1b\x7f\x1f", 7), "\"a\\tb\\u0001\\u001b\\u007f\\u001f\""},
        {std::string("x\0y", 3), "\"x\\u0000y\""},
        // Valid sequences kept, each invalid byte one U+FFFD: a lone
        // continuation, a cut sequence, an overlong slash, a surrogate, past U+10FFFF.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE\""},
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"a\xC3", "\"a\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // A broken sequence does not swallow the quote after it.
        {"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},
    };
    // A failing row is printed with its bytes escaped, since it may hold a NUL or invalid UTF-8.
    for (const Case& c : cases)
        EXPECT_EQ(json_string(c.raw), c.json) << testing::PrintToString(c.raw);
}

TEST(JsonWriter, CommasIndentsAndEmptyContainers) {
    std::string out;
    JsonWriter j(out);
    j.begin_object();
    j.key("a");
    // The largest unsigned value shows that numbers pass through neither a signed type nor a
    // double.
    j.value(std::uint64_t{18446744073709551615ULL});
    j.key("b");
    j.begin_array();
    j.value("x");
    j.value(std::int64_t{-1});
    j.value(true);
    j.null();
    j.begin_object();
    j.end_object();
    j.end_array();
    j.key("c");
    j.begin_array();
    j.end_array();
    j.key("d\n");
    // Zero is written as null, while 7 below stays a number.
    j.value_or_null(0);
    j.key("e");
    j.value_or_null(7);
    j.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"a\": 18446744073709551615,\n"
              "  \"b\": [\n"
              "    \"x\",\n"
              "    -1,\n"
              "    true,\n"
              "    null,\n"
              "    {}\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\\n\": null,\n"
              "  \"e\": 7\n"
              "}");
}

}  // namespace
