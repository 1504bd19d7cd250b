// showbytes at the edges of what it escapes, and a text that only reads back
// one way: "\033" written by a plan is not the ESC byte.
#include "planview/showbytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string shownbytes(const char *s)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    planview::showbytes(out, s);
    std::fclose(out);
    std::string shown(text, size);
    std::free(text);
    return shown;
}

TEST(Showbytes, EscapesControlBytesDelAndBackslashAlone)
{
    struct Row {
        const char *in;
        const char *out;
    };
    const Row rows[] = {
        {"", ""},
        {"\x01", "\\001"},
        {"\t\n\r", "\\011\\012\\015"},
        {"\x1b[2J", "\\033[2J"},
        {"\x1f \x20", "\\037  "},
        {"~\x7f", "~\\177"},
        {"\x80\x9b\xff", "\x80\x9b\xff"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\\", "\\\\"},
        {"\\033", "\\\\033"},
        {"a\177b", "a\\177b"},
        {"\"q\" #=?", "\"q\" #=?"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(shownbytes(row.in), row.out) << row.out;
}

}  // namespace
