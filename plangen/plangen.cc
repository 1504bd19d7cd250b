// plangen: turns a plan file into the C++ code of its plan, at build time.
// Usage: plangen a|b PLANFILE OUTPUT
//
// Plan A becomes the straight-line runplan of the directory-handle family;
// plan B becomes the table of steps that install's runplan walks. Every fault
// of the plan file is reported as "FILE:LINE: what is wrong"; OUTPUT is then
// not written and the status is 1, so a bad plan stops the build.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int maxregistrations = 16;  // the size of planview's directory table
// Plan A's runplan calls its steps in parts of this many when it has more: g++
// needs more than linear time for one straight-line function of thousands of calls.
constexpr std::size_t partsteps = 500;

struct operation {
    const char *name;
    char plan;          // 'a' or 'b'
    bool giveshandle;   // written "HANDLE = name ..."
    const char *usage;  // the fields after the name (and after "HANDLE =")
    std::size_t fields;
};

// clang-format off
constexpr operation operations[] = {
    {"opendir",    'a', true,  "PATH",                            1},
    {"opensubdir", 'a', true,  "HANDLE NAME",                     2},
    {"makedir",    'a', false, "HANDLE NAME UID GID MODE",        5},
    {"copyfile",   'a', false, "HANDLE SUBDIR FILE UID GID MODE", 6},
    {"makehome",   'b', false, "UID GID MODE",                    3},
    {"makesubdir", 'b', false, "SUBDIR UID GID MODE",             4},
    {"copyinto",   'b', false, "SUBDIR FILE UID GID MODE",        5},
    {"zerofill",   'b', false, "SUBDIR FILE LEN UID GID MODE",    6},
};
// clang-format on

struct handle {
    std::string id;  // the C++ name in the generated code
    std::string name;
    std::string path;
};

// Everything learnt from the plan file; the generated code is written from it.
const char *planfile;
char plankind;
int line;
int faults;
// The steps' code, a line each; a line that defines a handle is written without
// its declaration, which depends on the form of runplan.
struct stepline {
    std::string text;
    const handle *defines;
};
std::vector<stepline> code;
int steps;
int registrations;
std::map<std::string, handle> handles;
std::map<std::string, int> targets;  // normalised target path to the line that made it

void fault(const std::string &what)
{
    std::fprintf(stderr, "%s:%d: %s\n", planfile, line, what.c_str());
    ++faults;
}

// What a name may hold: no NUL, no control character, no blank and no "#".
bool namebyte(unsigned char c) { return c > ' ' && c != 0x7f && c != '#'; }

// Shown in messages as written, but with any byte that cannot show as a code.
std::string shown(const std::string &s)
{
    std::string out = "'";
    for (const unsigned char c : s) {
        if (c < ' ' || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// The first byte of s that a name may not hold (a "/" allowed or not), or s.end().
std::string::const_iterator badbyte(const std::string &s, bool slash)
{
    return std::find_if(s.begin(), s.end(),
                        [slash](unsigned char c) { return c == '/' ? !slash : !namebyte(c); });
}

bool namebytes(const std::string &what, const std::string &s, bool slash)
{
    const auto bad = badbyte(s, slash);
    if (bad == s.end())
        return true;
    const unsigned char c = *bad;
    if (c == '/')
        fault(what + " " + shown(s) + " holds a '/': it must be a plain name");
    else
        fault(what + " " + shown(s) + " holds " + (c == '#' ? "a '#'" : "a control character"));
    return false;
}

bool plainname(const std::string &what, const std::string &s)
{
    if (s.empty() || s == "." || s == "..") {
        fault(what + " " + shown(s) + " is not a plain name");
        return false;
    }
    return namebytes(what, s, false);
}

// Plain names joined by "/": no empty component, no "." or "..", no leading "/".
bool relativepath(const std::string &what, const std::string &s)
{
    const std::string joined = "/" + s + "/";
    if (joined.find("//") != std::string::npos || joined.find("/./") != std::string::npos ||
        joined.find("/../") != std::string::npos) {
        fault(what + " " + shown(s) + " is not a relative path of plain names");
        return false;
    }
    return namebytes(what, s, true);
}

bool absolutepath(const std::string &s)
{
    if (s.empty() || s[0] != '/') {
        fault("path " + shown(s) + " is not absolute");
        return false;
    }
    return namebytes("path", s, true);
}

bool identifier(const std::string &s)
{
    bool ok = !s.empty() && (s[0] < '0' || s[0] > '9');
    for (const char c : s)
        ok = ok && (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9'));
    if (!ok)
        fault("handle " + shown(s) + " is not an identifier (letters, digits, _; no digit first)");
    return ok;
}

// Decimal digits only, at most max; more digits than fit are out of range too.
bool digits(const std::string &s, int base, std::int64_t max, std::int64_t &value)
{
    if (s.empty())
        return false;
    value = 0;
    for (const char c : s) {
        if (c < '0' || c >= '0' + base)
            return false;
        value = value * base + (c - '0');
        if (value > max)
            value = max + 1;
    }
    return true;
}

bool idnumber(const char *what, const std::string &s, std::int32_t &value)
{
    std::int64_t v = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!digits(negative ? s.substr(1) : s, 10, INT32_MAX, v)) {
        fault(std::string(what) + " " + shown(s) + " is not a decimal number");
        return false;
    }
    if (negative && v != 1) {
        fault(std::string(what) + " " + s + " is below -1");
        return false;
    }
    if (v > INT32_MAX) {
        fault(std::string(what) + " " + s + " is outside the 32-bit signed range");
        return false;
    }
    value = static_cast<std::int32_t>(negative ? -v : v);
    return true;
}

bool mode(const std::string &s, std::int32_t &value)
{
    std::int64_t v = 0;
    if (s.empty() || s[0] != '0' || !digits(s, 8, 07777, v)) {
        fault("mode " + shown(s) + " is not an octal number with a leading 0");
        return false;
    }
    if (v > 07777) {
        fault("mode " + s + " is over 07777");
        return false;
    }
    value = static_cast<std::int32_t>(v);
    return true;
}

bool length(const std::string &s, std::int32_t &value)
{
    std::int64_t v = 0;
    if (!s.empty() && s[0] == '-') {
        fault("length " + s + " is negative");
        return false;
    }
    if (!digits(s, 10, INT32_MAX, v)) {
        fault("length " + shown(s) + " is not a decimal number");
        return false;
    }
    if (v > INT32_MAX) {
        fault("length " + s + " is outside the 32-bit signed range");
        return false;
    }
    value = static_cast<std::int32_t>(v);
    return true;
}

// The name as a C++ string literal; bytes above 0x7e as three-digit octal
// escapes, and "?" escaped so that no pair of them can read as a trigraph.
std::string literal(const std::string &s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c > 0x7e) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string octal(std::int32_t v)
{
    if (v == 0)
        return "0";
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(v));
    return text;
}

// Slashes in a row and at the end name the same directory.
std::string normalised(const std::string &path)
{
    std::string out;
    for (const char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

void target(const std::string &path)
{
    const auto [at, fresh] = targets.emplace(normalised(path), line);
    if (!fresh)
        fault("target " + shown(path) + " is already put in place by line " +
              std::to_string(at->second));
}

const handle *use(const std::string &name)
{
    const auto found = handles.find(name);
    if (found != handles.end())
        return &found->second;
    fault("handle " + shown(name) + " is used before it is defined");
    return nullptr;
}

void define(const std::string &name, const std::string &path, const std::string &call)
{
    if (++registrations == maxregistrations + 1)
        fault("more than " + std::to_string(maxregistrations) +
              " directory registrations: planview's table holds " +
              std::to_string(maxregistrations));
    if (handles.contains(name)) {
        fault("handle " + shown(name) + " is defined twice");
        return;
    }
    // appended, not "h" + ...: g++ 12 at -O3 warns falsely on that form (-Wrestrict)
    std::string id = "h";
    id += std::to_string(handles.size() + 1);
    const handle &h = handles[name] = handle {id, name, path};
    code.push_back({id + " = " + call + ";  // " + name, &h});
}

// Owner, group and mode, the last three fields of every step that puts something
// in place: all three checked, and written as the generated call or row passes them.
bool ownership(const std::vector<std::string> &f, std::string &owned)
{
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    std::int32_t m = 0;
    const std::size_t at = f.size() - 3;
    bool ok = idnumber("owner", f[at], uid);
    ok = idnumber("group", f[at + 1], gid) && ok;
    ok = mode(f[at + 2], m) && ok;
    owned = std::to_string(uid) + ", " + std::to_string(gid) + ", " + octal(m);
    return ok;
}

// One step of plan A, its fields after the operation's name. Every field is
// checked (each check first, then the result so far), so that each of its faults
// is reported; code is written for a step without any.
void stepa(const operation &op, const std::string &name, const std::vector<std::string> &f)
{
    if (std::strcmp(op.name, "opendir") == 0) {
        const bool ok = identifier(name);
        if (absolutepath(f[0]) && ok)
            define(name, f[0], "opendir(" + literal(f[0]) + ")");
        return;
    }
    const handle *h = use(f[0]);
    bool ok = h != nullptr;
    std::string owned;
    if (std::strcmp(op.name, "opensubdir") == 0) {
        ok = identifier(name) && ok;
        if (relativepath("name", f[1]) && ok)
            define(name, h->path + "/" + f[1], "opensubdir(" + h->id + ", " + literal(f[1]) + ")");
    } else if (std::strcmp(op.name, "makedir") == 0) {
        ok = plainname("name", f[1]) && ok;
        if (!ownership(f, owned) || !ok)
            return;
        target(h->path + "/" + f[1]);
        code.push_back({"makedir(" + h->id + ", " + literal(f[1]) + ", " + owned + ");", nullptr});
    } else {
        const bool none = f[1] == "-";
        ok = (none || relativepath("subdir", f[1])) && ok;
        ok = plainname("file", f[2]) && ok;
        if (!ownership(f, owned) || !ok)
            return;
        target(h->path + "/" + (none ? "" : f[1] + "/") + f[2]);
        code.push_back({"copyfile(" + h->id + ", " + (none ? "nullptr" : literal(f[1])) + ", " +
                            literal(f[2]) + ", " + owned + ");",
                        nullptr});
    }
}

// One step of plan B: a row of the table; targets are named below the home directory.
void stepb(const operation &op, const std::vector<std::string> &f)
{
    bool ok = true;
    std::int32_t len = 0;
    const std::string opname = op.name;
    std::string subdir = "nullptr";
    std::string file = "nullptr";
    std::string where = "HOMEDIR";
    if (opname != "makehome") {
        ok = relativepath("subdir", f[0]);
        subdir = literal(f[0]);
        where += "/" + f[0];
    }
    if (opname == "copyinto" || opname == "zerofill") {
        ok = plainname("file", f[1]) && ok;
        file = literal(f[1]);
        where += "/" + f[1];
    }
    if (opname == "zerofill")
        ok = length(f[2], len) && ok;
    std::string owned;
    if (!ownership(f, owned) || !ok)
        return;
    target(where);
    code.push_back({"{op::" + opname + ", " + subdir + ", " + file + ", " + std::to_string(len) +
                        ", " + owned + "},",
                    nullptr});
}

const operation *findop(const std::string &name)
{
    const auto *found = std::find_if(std::begin(operations), std::end(operations),
                                     [&](const operation &op) { return name == op.name; });
    return found == std::end(operations) ? nullptr : found;
}

void parseline(const std::vector<std::string> &f)
{
    const bool named = f.size() >= 2 && f[1] == "=";
    const std::string opname = named ? (f.size() > 2 ? f[2] : "") : f[0];
    const operation *op = findop(opname);
    if (op == nullptr) {
        fault("unknown operation " + shown(opname));
        return;
    }
    if (op->plan != plankind) {
        fault(opname + " is an operation of plan " + (op->plan == 'a' ? "A" : "B") +
              ", not of plan " + (plankind == 'a' ? "A" : "B"));
        return;
    }
    const std::string form =
        std::string(op->giveshandle ? "HANDLE = " : "") + op->name + " " + op->usage;
    const std::size_t first = named ? 3 : 1;
    if (named != op->giveshandle || f.size() - first != op->fields) {
        fault("wrong number of fields for " + opname + ": write '" + form + "'");
        return;
    }
    ++steps;
    const std::vector<std::string> args(f.begin() + static_cast<std::ptrdiff_t>(first), f.end());
    if (plankind == 'a')
        stepa(*op, named ? f[0] : "", args);
    else
        stepb(*op, args);
}

// Fields are separated by blanks; a field that starts with "#" begins a comment.
std::vector<std::string> fields(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (text[i] == '#')
            break;
        const std::size_t end = text.find_first_of(" \t", i);
        out.push_back(text.substr(i, end == std::string::npos ? end : end - i));
        i = end == std::string::npos ? text.size() : end;
    }
    return out;
}

bool readplan(std::string &text)
{
    std::FILE *in = std::fopen(planfile, "rb");
    if (in == nullptr) {
        fault(std::string("cannot read the plan file: ") + std::strerror(errno));
        return false;
    }
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, n);
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed)
        fault(std::string("cannot read the plan file: ") + std::strerror(error));
    return !failed;
}

// Plan A as one straight-line runplan, its handles local; a longer plan as
// straight-line parts that share the handles, called by runplan in order.
std::string runplana()
{
    std::string out;
    if (code.size() <= partsteps) {
        out += "void runplan()\n{\n";
        for (const stepline &l : code)
            out += std::string("    ") + (l.defines != nullptr ? "const dirhandle " : "") + l.text +
                   "\n";
        return out + "}\n";
    }
    out += "namespace {\n\n";
    for (const stepline &l : code)
        if (l.defines != nullptr)
            out += "dirhandle " + l.defines->id + " = -1;  // " + l.defines->name + "\n";
    std::string calls;
    for (std::size_t first = 0; first < code.size(); first += partsteps) {
        const std::string part = "part" + std::to_string(first / partsteps + 1);
        out += "\n[[gnu::noinline]] void " + part + "()\n{\n";
        for (std::size_t i = first; i < code.size() && i < first + partsteps; ++i)
            out += "    " + code[i].text + "\n";
        out += "}\n";
        calls += "    " + part + "();\n";
    }
    return out + "\n}  // namespace\n\nvoid runplan()\n{\n" + calls + "}\n";
}

std::string generated()
{
    std::string out = "// Generated by plangen from a plan file: edit the plan file, not this.\n";
    if (plankind == 'a')
        return out + "#include \"plana/plana.h\"\n\nnamespace plana {\n\n" + runplana() +
               "\n}  // namespace plana\n";
    out +=
        "#include \"install/planb.h\"\n\nnamespace planb {\n\n"
        "// operation, subdir, file, length, owner, group, mode\n"
        "const step steps[] = {\n";
    for (const stepline &l : code)
        out += "    " + l.text + "\n";
    return out +
           "};\nconst std::size_t stepcount = sizeof steps / sizeof steps[0];\n\n"
           "}  // namespace planb\n";
}

bool writeoutput(const char *path, const std::string &text)
{
    const std::string temporary = std::string(path) + ".new";
    std::FILE *out = std::fopen(temporary.c_str(), "wb");
    bool ok = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = out != nullptr && std::fclose(out) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path) == 0;
    if (!ok)
        std::fprintf(stderr, "plangen: cannot write %s: %s\n", path, std::strerror(errno));
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "a") != 0 && std::strcmp(argv[1], "b") != 0)) {
        std::fputs("usage: plangen a|b PLANFILE OUTPUT\n", stderr);
        return 2;
    }
    plankind = argv[1][0];
    planfile = argv[2];
    line = 1;
    std::string text;
    if (!readplan(text))
        return 1;
    std::size_t start = 0;
    for (line = 1; start < text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::vector<std::string> f = fields(text.substr(start, end - start));
        if (!f.empty())
            parseline(f);
        start = end + 1;
    }
    if (steps == 0 && faults == 0) {
        line = 1;
        fault("the plan has no steps");
    }
    if (faults != 0)
        return 1;
    return writeoutput(argv[3], generated()) ? 0 : 1;
}
