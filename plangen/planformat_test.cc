// The format's two directions: a value written as a field splits back into the
// same value, and a message shows any field readably and briefly.
#include "plangen/planformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using planformat::field;

// Each value stands between two plain fields, so one that is dropped, split in pieces or runs into
// its neighbour changes the count of three.
TEST(Planformat, WrittenFieldsReadBackAsTheirValues)
{
    const std::string values[] = {"plain",
                                  "we\"ird\\name",
                                  "with blank",
                                  "\ttab",
                                  "\"leading quote",
                                  "trailing\\",
                                  "-",
                                  "=",
                                  "<",
                                  "#hash",
                                  "mid#hash",
                                  "",
                                  "q?\?=",
                                  "caf\xc3\xa9",
                                  "\x80\x9f",
                                  "\x01\r",
                                  "a\"\"b",
                                  "\\\"",
                                  "\xef\xbb\xbf"};
    for (const std::string &v : values) {
        ASSERT_TRUE(planformat::writable(v)) << v;
        const std::string line = "copyinto " + planformat::written(v) + " x";
        // Made anew for each value, since split appends.
        std::vector<field> fields;
        EXPECT_EQ(planformat::split(line, fields), "") << line;
        ASSERT_EQ(fields.size(), 3U) << line;
        EXPECT_EQ(fields[1].text, v) << line;
        // only what cannot stand unquoted is quoted; a mark never stands unquoted
        EXPECT_EQ(fields[1].quoted, planformat::written(v) != v) << line;
    }
    // The loop would also pass if written quoted every value, so the exact spellings are fixed
    // here.
    EXPECT_EQ(planformat::written("we\"ird\\name"), "we\"ird\\name");
    EXPECT_EQ(planformat::written("a b\"c\\"), "\"a b\\\"c\\\\\"");
    EXPECT_EQ(planformat::written("-"), "\"-\"");
    EXPECT_FALSE(planformat::writable("two\nlines"));
    // The length of 4 keeps the NUL in the string; without it the value would end at "nul".
    EXPECT_FALSE(planformat::writable(std::string("nul\0", 4)));
}

TEST(Planformat, NumbersAreWrittenAsTheyAreRead)
{
    for (const std::uint32_t mode : {0U, 01U, 0644U, 04755U, 07777U}) {
        // No mode in the list equals -1, so a readmode that left back unset would fail the
        // comparison.
        std::int32_t back = -1;
        EXPECT_EQ(planformat::readmode(planformat::writtenmode(mode), back), "") << mode;
        EXPECT_EQ(static_cast<std::uint32_t>(back), mode);
    }
    EXPECT_EQ(planformat::writtenmode(0755), "0755");
    // readmode would take "00" as well, so the loop alone does not fix this spelling.
    EXPECT_EQ(planformat::writtenmode(0), "0");
}

TEST(Planformat, MessagesShowEveryByteAndOnlyTheStartOfALongField)
{
    struct Row {
        std::string field;
        std::string shown;
    };
    // The row that starts with \xff holds four kinds of invalid UTF-8: a byte that starts no
    // character, a sequence cut short by "(", an overlong form and a surrogate. Only the "(" shows
    // as itself. The rows of 64 and 65 bytes stand on either side of the limit: the first has no
    // note of its length.
    const Row rows[] = {
        {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},  // UTF-8 shows as itself
        {"a\rb\x7f", "'a\\x0db\\x7f'"},                              // C0 controls and DEL
        {"\xc2\x85nel", "'\\xc2\\x85nel'"},                          // a C1 control
        {"\xef\xbb\xbfmakehome", "'\\xef\\xbb\\xbfmakehome'"},       // a byte-order mark
        {"\xff\xc3(\xe0\x80\x80\xed\xa0\x80", "'\\xff\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80'"},
        {std::string(64, 'x'), "'" + std::string(64, 'x') + "'"},
        {std::string(65, 'x'), "'" + std::string(64, 'x') + "'... (65 bytes)"},
        // a character is not cut in two
        {std::string(63, 'x') + "\xc3\xa9", "'" + std::string(63, 'x') + "'... (65 bytes)"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(planformat::shown(row.field), row.shown);
}

// A size and digest written as planscan writes them read back as the same,
// and the rows of one kind line up but for the fields after the aligned ones.
TEST(Planformat, WritesDigestsAndRowsThatReadBack)
{
    planformat::digest d {1234567, {}};
    for (std::size_t i = 0; i < planformat::sha256size; ++i)
        d.sha256[i] = static_cast<std::uint8_t>(i * 9);
    std::vector<field> fields;
    ASSERT_EQ(planformat::split(planformat::digestfields(d), fields), "");
    ASSERT_EQ(fields.size(), 2U);
    EXPECT_TRUE(planformat::digestfield(fields[0], "size"));
    EXPECT_TRUE(planformat::digestfield(fields[1], "sha256"));
    planformat::digest back {};
    EXPECT_EQ(planformat::readdigest(fields[0], fields[1], back), "");
    EXPECT_EQ(back.size, d.size);
    EXPECT_EQ(std::string(back.sha256, back.sha256 + planformat::sha256size),
              std::string(d.sha256, d.sha256 + planformat::sha256size));

    const std::vector<planformat::row> rows = {
        {"-", {"copyinto", "bin", "tool", "0644"}, SIZE_MAX},
        {"-", {"copyinto", "share/doc", "a", "0644", "size=1", "sha256=x"}, 3},
        {"d", {"makesubdir", "share/doc/long", "0755"}, SIZE_MAX},
    };
    EXPECT_EQ(planformat::rendered(rows),
              "copyinto bin       tool 0644\n"
              "copyinto share/doc a    0644 size=1 sha256=x\n"
              "makesubdir share/doc/long 0755\n");
}

}  // namespace
