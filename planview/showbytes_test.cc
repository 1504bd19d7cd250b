// showbytes at the edges of what it escapes, C0, DEL, C1, the bidirectional
// controls and what is not UTF-8,
// and a text that only reads back one way: "\033" written by a plan is not the
// ESC byte.
#include "planview/showbytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

TEST(Showbytes, EscapesControlsBytesNotUtf8AndBackslashAlone)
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
        {"\x80\x9b\xff", "\\200\\233\\377"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // C1 as UTF-8, CSI among them, and the first character after them
        {"\xc2\x80|\xc2\x9b"
         "2J|\xc2\x9f|\xc2\xa0",
         "\\302\\200|\\302\\2332J|\\302\\237|\xc2\xa0"},
        // overlong forms (one of a backslash), a surrogate, past U+10FFFF; the last character
        {"\xc0\xaf", "\\300\\257"},
        {"\xe0\x81\x9c", "\\340\\201\\234"},
        {"\xed\xa0\x80", "\\355\\240\\200"},
        {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
        {"\xf4\x8f\xbf\xbf \xf0\x9f\x9a\xa2 \xe2\x82\xac",
         "\xf4\x8f\xbf\xbf \xf0\x9f\x9a\xa2 \xe2\x82\xac"},
        // a sequence cut short, at the end and before a plain byte
        {"caf\xc3", "caf\\303"},
        {"\xe2\x82x", "\\342\\202x"},
        // the bidirectional controls at their edges, and the characters beside them
        {"cod\xe2\x80\xaetxt.exe", "cod\\342\\200\\256txt.exe"},
        {"\xe2\x80\xaa|\xe2\x81\xa6|\xe2\x81\xa9",
         "\\342\\200\\252|\\342\\201\\246|\\342\\201\\251"},
        {"\xe2\x80\xa9|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa",
         "\xe2\x80\xa9|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa"},
        {"\\", "\\\\"},
        {"\\033", "\\\\033"},
        {"a\177b", "a\\177b"},
        {"\"q\" #=?", "\"q\" #=?"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(shownbytes(row.in), row.out) << row.out;
        char text[64];
        planview::showbytes(text, sizeof text, row.in);
        EXPECT_EQ(std::string(text), row.out) << row.out;
    }
}

// Into a buffer, what does not fit is left off a character at a time: no escape or UTF-8
// sequence is cut in two, and the text ends in its NUL.
TEST(Showbytes, LeavesOffWholeCharactersWhereTheBufferEnds)
{
    struct Row {
        std::size_t size;
        const char *out;
    };
    const Row rows[] = {
        {1, ""},       {2, "a"},          {5, "a"},          {6, "a\\033"},
        {7, "a\\033"}, {8, "a\\033\\\\"}, {9, "a\\033\\\\"}, {10, "a\\033\\\\\xc3\xa9"},
    };
    for (const Row &row : rows) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        planview::showbytes(text, row.size, "a\x1b\\\xc3\xa9");
        EXPECT_EQ(std::string(text), row.out) << row.size;
    }
}

}  // namespace
