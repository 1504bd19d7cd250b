/*
 * Cuts the lines of a plan file into fields, judges the names, paths, numbers and digests in them,
 * and writes such values back as text. split comes first and keeps with each field whether it was
 * quoted, because the later checks are stricter on bare fields. A check returns its fault as text,
 * and an empty string means there is none; the number readers set their output only in that case.
 * written and rendered go the other way, quoting values so that split gives them back and lining
 * up rows in columns. No state is kept between calls.
 */
#include "plangen/planformat.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <numeric>

#include "planview/showbytes.h"

namespace planformat {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string escaped(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", c);
    return text;
}

// A character that shows as itself: not a C0 or C1 control, DEL or byte-order mark.
bool shows(std::uint32_t point) { return !planview::controlpoint(point) && point != 0xfeff; }

// What a name or path holds that it may not: "/" (when not allowed) or, unquoted,
// a byte of no plain field.
std::string badbytes(const field &f, bool slash)
{
    for (const unsigned char c : f.text) {
        if (c == '/' && !slash)
            return "holds a '/': it must be a plain name";
        // Only quotes admit blanks, '#' and control characters. The bare field a#b comes out of
        // split whole and is refused here, while the same text in quotes passes.
        if (c != '/' && !f.quoted && !plainbyte(c))
            return c == '#' ? "holds a '#'" : "holds a control character";
    }
    return "";
}

// The faults a path of plain names may still have once its form is right.
std::string pathlimits(const field &f, bool slash)
{
    std::string bytes = badbytes(f, slash);
    if (!bytes.empty())
        return bytes;
    std::size_t start = 0;
    // The bound includes the size so that the last piece is measured too: for a/bc the pieces
    // start at 0 and 2, and the next start, 5, is past the size 4 and ends the loop.
    while (start <= f.text.size()) {
        std::size_t end = f.text.find('/', start);
        if (end == std::string::npos)
            end = f.text.size();
        if (end - start > maxname)
            return slash ? "holds a name longer than " + std::to_string(maxname) + " bytes"
                         : "is longer than " + std::to_string(maxname) + " bytes";
        start = end + 1;
    }
    if (f.text.size() > maxpath)
        return "is longer than " + std::to_string(maxpath) + " bytes";
    return "";
}

// The value of digits of base, kept from overflowing past max + 1.
std::int64_t valueof(const std::string &s, int base, std::int64_t max)
{
    return std::accumulate(s.begin(), s.end(), std::int64_t {0}, [&](std::int64_t v, char c) {
        return std::min(v * base + (c - '0'), max + 1);
    });
}

// Decimal digits only, with no leading zero.
std::string digits(const std::string &s, std::int64_t max, std::int64_t &value)
{
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "is not a decimal number";
    // A lone 0 passes, 00 and 07 do not, so each number has one spelling.
    if (s.size() > 1 && s[0] == '0')
        return "has a leading zero";
    value = valueof(s, 10, max);
    return "";
}

constexpr const char *range = "is outside the 32-bit signed range";
constexpr const char *cr =
    "a carriage return in the middle of the line: lines end with LF or CR LF";

// The unquoted field at line[i], to the next blank; what is wrong with it, or "".
std::string unquoted(const std::string &line, std::size_t &i, std::vector<field> &fields)
{
    // Only a blank ends the field. A quote or '#' inside it is kept as an ordinary character, and
    // the caller has made sure that line[i] is not blank, so i moves on.
    std::size_t end = i;
    while (end < line.size() && !blank(line[end]))
        ++end;
    fields.push_back({line.substr(i, end - i), false});
    i = end;
    return fields.back().text.find('\r') == std::string::npos ? "" : cr;
}

// The quoted field at line[i], to its closing quote; what is wrong with it, or "".
std::string quoted(const std::string &line, std::size_t &i, std::vector<field> &fields)
{
    std::string value;
    std::size_t j = i + 1;
    for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\0')
            return "quoted field " + shown(line.substr(i, j + 1 - i)) + " holds a NUL byte";
        // A backslash as the last byte of the line is no escape: it is added to the value, the
        // loop ends, and the missing closing quote is reported.
        if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            if (line[j] != '"' && line[j] != '\\')
                return "quoted field " + shown(line.substr(i, j + 1 - i)) +
                       " holds an escape other than \\\" and \\\\";
        }
        value += line[j];
    }
    if (j == line.size())
        return "quoted field " + shown(line.substr(i)) + " has no closing quote on its line";
    ++j;
    if (j < line.size() && line[j] == '\r')
        return cr;
    // Only a blank or the end of the line may follow, so "a"b and "a"#c are both faults; a comment
    // needs a blank before it.
    if (j < line.size() && !blank(line[j]))
        return "quoted field " + shown(line.substr(i, j + 1 - i)) +
               " goes on after its closing quote";
    // The value is stored without quotes and escapes; the flag is what still tells "-" in quotes
    // from a bare - later on.
    fields.push_back({value, true});
    i = j;
    return "";
}

}  // namespace

// Fields are appended to what the vector already holds, and those before a fault stay in it. The
// line must come without its line ending, since a carriage return after a field is reported as a
// fault. An empty line or one with only a comment adds no field and is no fault.
std::string split(const std::string &line, std::vector<field> &fields)
{
    std::size_t i = 0;
    // A '#' starts a comment only where a field could start: "a #b" gives one field, a, but "a#b"
    // gives the field a#b.
    while (i < line.size() && line[i] != '#') {
        if (blank(line[i])) {
            ++i;
            continue;
        }
        std::string wrong = line[i] == '"' ? quoted(line, i, fields) : unquoted(line, i, fields);
        if (!wrong.empty())
            return wrong;
    }
    return "";
}

// Bytes from 0x80 up count as plain, so names in UTF-8 need no quotes. The parameter is unsigned
// for this: as negative chars they would fail the first comparison.
bool plainbyte(unsigned char c) { return c > ' ' && c != 0x7f && c != '#'; }

// cppcheck-suppress unusedFunction ; for the programs that write plan files
bool writable(const std::string &value)
{
    // The quoted form has escapes only for the quote and the backslash, so a newline would end the
    // line early and a NUL is refused by split.
    return value.find('\n') == std::string::npos && value.find('\0') == std::string::npos;
}

// cppcheck-suppress unusedFunction ; for the programs that write plan files
std::string written(const std::string &value)
{
    // Values that split would lose or misread are quoted: an empty one would vanish, and a leading
    // quote would open a quoted field. A quote or backslash further in does no harm to a bare
    // field, so a"b is written as it stands.
    const bool plain =
        !value.empty() && value[0] != '"' && value != "-" && value != "=" && value != "<" &&
        std::all_of(value.begin(), value.end(), [](unsigned char c) { return plainbyte(c); });
    if (plain)
        return value;
    std::string out = "\"";
    for (const char c : value) {
        // These two get a backslash, the only escapes that quoted accepts: a b"c becomes "a b\"c".
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string plainname(const field &f)
{
    if (f.text.empty() || f.text == "." || f.text == "..")
        return "is not a plain name";
    return pathlimits(f, false);
}

std::string relativepath(const field &f)
{
    // With a slash at both ends, three searches find an empty, '.' or '..' piece in any position:
    // a/.. becomes /a/../ and the empty path becomes //, both refused. A leading or trailing slash
    // shows up as // too.
    const std::string joined = "/" + f.text + "/";
    if (joined.find("//") != std::string::npos || joined.find("/./") != std::string::npos ||
        joined.find("/../") != std::string::npos)
        return "is not a relative path of plain names";
    return pathlimits(f, true);
}

std::string absolutepath(const field &f)
{
    if (f.text.empty() || f.text[0] != '/')
        return "is not absolute";
    const std::string joined = f.text + "/";
    if (f.text == "/" || joined.find("//") != std::string::npos ||
        joined.find("/./") != std::string::npos || joined.find("/../") != std::string::npos)
        return "is not an absolute path of plain names";
    std::string below = pathlimits(field {f.text.substr(1), f.quoted}, true);
    // pathlimits saw the path without its first slash, so a path of maxpath + 1 bytes got through
    // there and has to be measured again whole.
    if (below.empty() && f.text.size() > maxpath)
        return "is longer than " + std::to_string(maxpath) + " bytes";
    return below;
}

// A target is free text for the link, so '..', '//' and relative forms pass, and no single name in
// it is measured; only its bytes and its total length are judged.
std::string linktarget(const field &f)
{
    if (f.text.empty())
        return "is empty";
    std::string bytes = badbytes(f, true);
    if (!bytes.empty())
        return bytes;
    if (f.text.size() > maxpath)
        return "is longer than " + std::to_string(maxpath) + " bytes";
    return "";
}

std::string readid(const std::string &s, std::int32_t &value)
{
    // -1 is the one negative id, taken before the sign is looked at. Below, -0 is refused for its
    // sign and -7 as below -1.
    if (s == "-1") {
        value = -1;
        return "";
    }
    const bool negative = !s.empty() && s[0] == '-';
    std::int64_t v = 0;
    std::string what = digits(negative ? s.substr(1) : s, INT32_MAX, v);
    if (!what.empty())
        return what;
    if (negative)
        return v == 0 ? "has a sign: only -1 is written with one" : "is below -1";
    // valueof stops at one past the maximum, so 2147483648 and any longer number arrive here as
    // 2147483648, which still fits the 64-bit v.
    if (v > INT32_MAX)
        return range;
    value = static_cast<std::int32_t>(v);
    return "";
}

// As chmod and stat -c %04a write a mode: 0644, 0000 and 04755 alike.
std::string readmode(const std::string &s, std::int32_t &value)
{
    constexpr std::size_t most = 4;  // octal digits after the leading 0
    if (s.empty() || s[0] != '0' ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '7'; }))
        return "is not an octal number with a leading 0";
    const std::int64_t v = valueof(s, 8, 07777);
    if (v > 07777)
        return "is over 07777";
    // The value is tested first, so 010000 is over 07777, while 000644 has a good value and fails
    // only for its length. 00644 has four digits after the first 0 and passes as 0644.
    if (s.size() > 1 + most)
        return "has more than 4 octal digits after its leading 0";
    value = static_cast<std::int32_t>(v);
    return "";
}

std::string readlength(const std::string &s, std::int32_t &value)
{
    const bool negative = !s.empty() && s[0] == '-';
    std::int64_t v = 0;
    std::string what = digits(negative ? s.substr(1) : s, INT32_MAX, v);
    if (!what.empty())
        return what;
    // Unlike readid, -1 has no special meaning here and is refused as negative.
    if (negative)
        return v == 0 ? "has a sign" : "is negative";
    if (v > INT32_MAX)
        return range;
    value = static_cast<std::int32_t>(v);
    return "";
}

std::string writtenmode(std::uint32_t mode)
{
    char text[16];
    // Zero has a format of its own, since "0%o" would write it as 00; 420 comes out as 0644.
    std::snprintf(text, sizeof text, mode == 0 ? "0" : "0%o", static_cast<unsigned>(mode));
    return text;
}

std::string shown(const std::string &s)
{
    // The limit counts bytes of the input, not of the message: an escaped byte takes four
    // characters, so the output can be longer than this.
    constexpr std::size_t most = 64;  // bytes of a field that a message shows
    std::string out = "'";
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t point = 0;
        const std::size_t n = planview::utf8sequence(s.data() + i, s.size() - i, point);
        // Stops before a character that would cross the limit, so none is cut in half: after 63
        // ASCII bytes a two-byte character is left out. A length of 0 counts as the one byte to be
        // escaped.
        if (i + std::max<std::size_t>(n, 1) > most)
            break;
        if (n != 0 && shows(point)) {
            out.append(s, i, n);
            i += n;
        } else {
            // Only one byte is escaped even when a longer sequence was recognised; the bytes after
            // it are judged afresh in the next rounds.
            out += escaped(static_cast<unsigned char>(s[i]));
            ++i;
        }
    }
    out += "'";
    if (i < s.size())
        out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

// The result points into the table of operations, so the caller has nothing to free; an unknown
// name gives null.
const operation *findop(const std::string &name)
{
    const auto *found = std::find_if(std::begin(operations), std::end(operations),
                                     [&](const operation &op) { return name == op.name; });
    return found == std::end(operations) ? nullptr : found;
}

std::string homepath(const std::string &home)
{
    if (home.empty() || home[0] != '/')
        return "is not an absolute path";
    // The NUL test must come first: c_str() hands plainhome a C string, and it would judge only
    // the part before the NUL.
    if (home.find('\0') != std::string::npos || !plainhome(home.c_str()))
        return "is not a plain absolute path (no '.', '..', '//' or trailing '/')";
    return "";
}

bool sharedhome(const std::string &home)
{
    // Whole strings are compared, so /usr/local is shared but /usr/local/app is not.
    return home == "/" || home == "/usr" || home == "/usr/local";
}

std::string digestfields(const digest &d)
{
    std::string out = "size=" + std::to_string(d.size) + " sha256=";
    for (const std::uint8_t byte : d.sha256) {
        char hex[4];
        // Two digits for each byte, with a leading zero where needed (10 gives 0a), keep the
        // digest at the fixed length that readdigest demands.
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += hex;
    }
    return out;
}

bool digestfield(const field &f, const char *key)
{
    // The '=' belongs to the prefix, so a field sizes=3 is not taken for the key size.
    const std::string prefix = std::string(key) + "=";
    return !f.quoted && f.text.starts_with(prefix);
}

// Both fields must have passed digestfield, for size and sha256 in turn: the 5 and 7 bytes cut off
// below are the lengths of "size=" and "sha256=".
std::string readdigest(const field &size, const field &sha256, digest &d)
{
    constexpr std::int64_t most = 999999999999999999;  // 18 digits: no file is larger
    std::int64_t value = 0;
    const std::string wrong = digits(size.text.substr(5), most, value);
    if (!wrong.empty() || value > most)
        return "size " + shown(size.text.substr(5)) + " " +
               (wrong.empty() ? "is over " + std::to_string(most) : wrong);
    const std::string hex = sha256.text.substr(7);
    const bool lower = std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (hex.size() != 2 * sha256size || !lower)
        return "sha256 " + shown(hex) + " is not 64 lowercase hexadecimal digits";
    // d is written only once both fields have been accepted, so a fault leaves it as it was. The
    // digits are known to be hexadecimal by now, so stoi cannot throw; the pair 1f becomes 31.
    d.size = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sha256size; ++i)
        d.sha256[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return "";
}

std::string rendered(const std::vector<row> &rows)
{
    std::map<std::string, std::vector<std::size_t>> widths;
    for (const row &r : rows) {
        if (r.fields.empty())
            continue;
        // The last field of a row is not aligned, which keeps padding off the end of the line.
        // Widths are kept for each kind, so a long name in one kind does not spread the rows of
        // another.
        const std::size_t aligned = std::min(r.aligned, r.fields.size() - 1);
        std::vector<std::size_t> &w = widths[r.kind];
        w.resize(std::max(w.size(), aligned));
        for (std::size_t i = 0; i < aligned; ++i)
            w[i] = std::max(w[i], r.fields[i].size());
    }
    std::string out;
    for (const row &r : rows) {
        // For a row without fields the subtraction wraps round, but the loop below then does not
        // run and the row becomes an empty line.
        const std::size_t aligned = std::min(r.aligned, r.fields.size() - 1);
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            out += r.fields[i];
            if (i < aligned)
                out += std::string(widths[r.kind][i] - r.fields[i].size() + 1, ' ');
            else if (i + 1 < r.fields.size())
                out += ' ';
        }
        out += "\n";
    }
    return out;
}

}  // namespace planformat
