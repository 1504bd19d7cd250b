// plangen: turns a plan file into the C++ code of its plan, at build time.
// Usage: plangen a|b PLANFILE OUTPUT
//        plangen sums a|b PLANFILE SOURCES|- OUTPUT
//
// The second form writes the table of the checkers instead: the size and
// SHA-256 of every file the plan puts in place, read from SOURCES (the start
// directory) and held to those the plan writes, if any; when SOURCES is "-",
// those the plan writes, or a table that records none.
//
// Plan A becomes the straight-line runplan of the directory-handle family;
// plan B becomes the table of steps that install's runplan walks. Every fault
// of the plan file is reported as "FILE:LINE: what is wrong"; OUTPUT is then
// not written and the status is 1, so a bad plan stops the build. What may
// work but looks wrong is reported as "FILE:LINE: warning: what" and the code
// is written all the same.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "plangen/planformat.h"

namespace {

using planformat::field;
using planformat::shown;

using planformat::operation;
// Plan A's runplan calls its steps in parts of this many when it has more: g++
// needs more than linear time for one straight-line function of thousands of calls.
constexpr std::size_t partsteps = 500;

struct handle {
    std::string id;  // the C++ name in the generated code; empty when its definition failed
    std::string name;
    std::string path;
    std::string root;  // the path of the opendir that it comes from
    int line;
    bool used;
};

// A file that the plan installs, as a hard link to it is written: the copy's
// own where and name, its owner, group and mode, and (plan A) its handle's root.
struct installedfile {
    std::string where;
    std::string owned;
    std::string root;
};

// Everything learnt from the plan file; the generated code is written from it.
const char *planfile;
char plankind;
int line;
int faults;
bool sumsonly;  // the checkers' table: the plan's own code, written apart, tells the warnings
// The steps' code, a line each; a line that defines a handle is written without
// its declaration, which depends on the form of runplan.
struct stepline {
    std::string text;
    const handle *defines;
};
std::vector<stepline> code;
bool extrafields;  // a row of plan B names a source or a link's target
int steps;
int registrations;
std::map<std::string, handle> handles;
std::vector<const handle *> definitions;  // in the plan's order
std::map<std::string, int> targets;       // target path to the line that puts it in place
std::map<std::string, int> sources;       // source path to the first line that copies it
std::set<std::string> subdirs;            // made by plan B so far
// Target path to the file there, a hard link's target to the file it names.
std::map<std::string, installedfile> files;
std::size_t copies;  // the steps that install a file: what the tools keep for hard links
bool hardlinks;
// Every file the plan puts in place, in its order: its line, and its source
// below the start directory, or for zerofill none and its length.
struct copy {
    int line;
    std::string source;
    bool zeros;
    std::int32_t len;
    bool config = false;  // marked: its contents are the site's to change
    bool given = false;   // the plan writes its size and SHA-256, in sum
    planformat::digest sum {};
};
std::vector<copy> copied;

// A directory that is the plan's own, declared or made below one: the checkers
// report what it holds that the plan does not name. Its path as targets name
// it; where, its handle's id and subdir (plan A) or its subdir (plan B) as the
// call or row names it.
struct owned {
    std::string path;
    std::string where;
};
std::map<std::string, int> owndeclared;  // path to the line that declares it
std::vector<owned> owndirs;              // declared, in the plan's order
// The directories the plan makes, in its order, which are its own below one of its own.
std::vector<owned> madedirs;

void fault(const std::string &what)
{
    std::fprintf(stderr, "%s:%d: %s\n", planfile, line, what.c_str());
    ++faults;
}

void warning(int at, const std::string &what)
{
    if (sumsonly)
        return;
    std::fprintf(stderr, "%s:%d: warning: %s\n", planfile, at, what.c_str());
}

// A home that others cannot enter hides from them all that is installed below it.
void homemode(const field &mode)
{
    std::int32_t m = 0;
    if (planformat::readmode(mode.text, m).empty() && (m & 01) == 0)
        warning(line, "home mode " + shown(mode.text) + " lets no other user enter it (no o+x)");
}

// A check's result: a fault "WHAT 'VALUE' what is wrong" unless it is "".
bool checked(const std::string &what, const std::string &value, const std::string &wrong)
{
    if (!wrong.empty())
        fault(what + " " + shown(value) + " " + wrong);
    return wrong.empty();
}

bool plainname(const std::string &what, const field &f)
{
    return checked(what, f.text, planformat::plainname(f));
}

bool relativepath(const std::string &what, const field &f)
{
    return checked(what, f.text, planformat::relativepath(f));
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

// The name as a C++ string literal; bytes below 0x20 and above 0x7e as
// three-digit octal escapes, and "?" escaped so that no pair of them can read
// as a trigraph.
std::string literal(const std::string &s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool target(const std::string &path)
{
    const auto [at, fresh] = targets.emplace(path, line);
    if (!fresh)
        fault("target " + shown(path) + " is already put in place by line " +
              std::to_string(at->second));
    return fresh;
}

// One source put in more than one place is most often a name that stands for
// several files of the package, each of which wants a source of its own.
void source(const std::string &path)
{
    const auto [at, fresh] = sources.emplace(path, line);
    if (!fresh)
        warning(line,
                "source " + shown(path) + " is also copied by line " + std::to_string(at->second));
}

// A handle in use: null, after a fault, when there is none; one whose
// definition failed is returned without a fault, since that was reported.
const handle *use(const std::string &name)
{
    const auto found = handles.find(name);
    if (found != handles.end()) {
        found->second.used = true;
        return &found->second;
    }
    fault("handle " + shown(name) + " is used before it is defined");
    return nullptr;
}

// Every "HANDLE = ..." line defines HANDLE, a faulty one too (call empty), so
// that its uses are not reported again.
void define(const std::string &name, const std::string &path, const std::string &call,
            const std::string &root = "")
{
    if (handles.contains(name)) {
        fault("handle " + shown(name) + " is defined twice");
        return;
    }
    std::string id;
    if (!call.empty()) {
        // appended, not "h" + ...: g++ 12 at -O3 warns falsely on that form (-Wrestrict)
        id = "h";
        id += std::to_string(handles.size() + 1);
    }
    const handle &h = handles[name] = handle {id, name, path, root, line, false};
    definitions.push_back(&h);
    if (!call.empty())
        code.push_back({id + " = " + call + ";  // " + name, &h});
}

// Owner, group and mode, the three fields from at of a step that puts something
// in place: all three checked, and written as the generated call or row passes them.
bool ownership(const std::vector<field> &f, std::size_t at, std::string &owned)
{
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    std::int32_t m = 0;
    bool ok = checked("owner", f[at].text, planformat::readid(f[at].text, uid));
    ok = checked("group", f[at + 1].text, planformat::readid(f[at + 1].text, gid)) && ok;
    ok = checked("mode", f[at + 2].text, planformat::readmode(f[at + 2].text, m)) && ok;
    owned = std::to_string(uid) + ", " + std::to_string(gid) + ", " +
            planformat::writtenmode(static_cast<std::uint32_t>(m));
    return ok;
}

// The source of a copy: the field after "<", when there is one, or else file.
bool sourcepath(const std::vector<field> &f, std::size_t at, const field &file, std::string &path)
{
    path = f.size() > at ? f[at + 1].text : file.text;
    return f.size() <= at || relativepath("source", f[at + 1]);
}

bool linkcontents(const field &f)
{
    return checked("link target", f.text, planformat::linktarget(f));
}

void copyfile(const handle *h, const std::vector<field> &f)
{
    const bool none = !f[1].quoted && f[1].text == "-";
    bool ok = h != nullptr && !h->id.empty();
    ok = (none || relativepath("subdir", f[1])) && ok;
    ok = plainname("file", f[2]) && ok;
    std::string from;
    ok = sourcepath(f, 6, f[2], from) && ok;
    std::string owned;
    if (!ownership(f, 3, owned) || !ok)
        return;
    const std::string path = h->path + "/" + (none ? "" : f[1].text + "/") + f[2].text;
    copied.push_back({line, from, false, 0});
    const std::string sub = none ? "nullptr" : literal(f[1].text);
    if (target(path)) {
        source(from);
        files[path] = {h->id + ", " + sub + ", " + literal(f[2].text), owned, h->root};
    }
    ++copies;
    const std::string fromarg = from == f[2].text ? "" : literal(from) + ", ";
    code.push_back({"copyfile(" + h->id + ", " + sub + ", " + literal(f[2].text) + ", " + fromarg +
                        owned + ");",
                    nullptr});
}

void makelink(const handle *h, const std::vector<field> &f)
{
    const bool none = !f[1].quoted && f[1].text == "-";
    bool ok = h != nullptr && !h->id.empty();
    ok = (none || relativepath("subdir", f[1])) && ok;
    ok = plainname("name", f[2]) && ok;
    if (!linkcontents(f[3]) || !ok)
        return;
    target(h->path + "/" + (none ? "" : f[1].text + "/") + f[2].text);
    code.push_back({"makelink(" + h->id + ", " + (none ? "nullptr" : literal(f[1].text)) + ", " +
                        literal(f[2].text) + ", " + literal(f[3].text) + ");",
                    nullptr});
}

// The file at first that a hard link at path names, or null after its fault:
// a file that an earlier step installs, and not path itself.
const installedfile *firstfile(const std::string &path, const std::string &first)
{
    const std::string need =
        ": the first name must be a file that the plan installs before the link";
    if (path == first) {
        fault("hard link " + shown(path) + " to itself: the first name must be another path");
        return nullptr;
    }
    const auto found = files.find(first);
    if (found != files.end())
        return &found->second;
    const auto made = targets.find(first);
    if (made != targets.end())
        fault("hard link to " + shown(first) + ", which line " + std::to_string(made->second) +
              " makes a directory or a symbolic link" + need);
    else
        fault("hard link to " + shown(first) + ", which no earlier " +
              (plankind == 'a' ? "copyfile" : "copyinto or zerofill") + " installs" + need);
    return nullptr;
}

// A further name of a file that the plan copies. The call names the first name
// as its copy does, so that installer finds what that copy left.
void linkfile(const handle *h, const std::vector<field> &f)
{
    const handle *h2 = use(f[3].text);
    const bool none = !f[1].quoted && f[1].text == "-";
    const bool none2 = !f[4].quoted && f[4].text == "-";
    bool ok = h != nullptr && !h->id.empty() && h2 != nullptr && !h2->id.empty();
    ok = (none || relativepath("subdir", f[1])) && ok;
    ok = plainname("name", f[2]) && ok;
    ok = (none2 || relativepath("subdir2", f[4])) && ok;
    if (!plainname("name2", f[5]) || !ok)
        return;
    const std::string path = h->path + "/" + (none ? "" : f[1].text + "/") + f[2].text;
    const std::string first = h2->path + "/" + (none2 ? "" : f[4].text + "/") + f[5].text;
    const installedfile *file = firstfile(path, first);
    if (file == nullptr)
        return;
    if (file->root != h->root) {
        fault("hard link " + shown(path) + " to " + shown(first) + " across opendir " +
              shown(h->root) + " and opendir " + shown(file->root) +
              ", which may lie on different file systems: link within one opendir's directories");
        return;
    }
    if (!target(path))
        return;
    files[path] = *file;
    hardlinks = true;
    code.push_back({"linkfile(" + h->id + ", " + (none ? "nullptr" : literal(f[1].text)) + ", " +
                        literal(f[2].text) + ", " + file->where + ", " + file->owned + ");",
                    nullptr});
}

// A directory declared the plan's own, once.
void declare(const std::string &path, const std::string &where)
{
    const auto [at, fresh] = owndeclared.emplace(path, line);
    if (!fresh) {
        fault("directory " + shown(path) + " is already declared the plan's own by line " +
              std::to_string(at->second));
        return;
    }
    owndirs.push_back({path, where});
}

// Plan A's declaration of the directory of a handle, or of its subdir, as the plan's own.
void owndir(const handle *h, const std::vector<field> &f)
{
    const bool none = !f[1].quoted && f[1].text == "-";
    const bool ok = (none || relativepath("subdir", f[1])) && h != nullptr && !h->id.empty();
    if (ok)
        declare(h->path + (none ? "" : "/" + f[1].text),
                h->id + ", " + (none ? "nullptr" : literal(f[1].text)));
}

// One step of plan A, its fields after the operation's name. Every field is
// checked (each check first, then the result so far), so that each of its faults
// is reported; code is written for a step without any.
void stepa(const operation &op, const std::string &name, const std::vector<field> &f)
{
    const std::string opname = op.name;
    if (opname == "opendir") {
        bool ok = identifier(name);
        ok = checked("path", f[0].text, planformat::absolutepath(f[0])) && ok;
        define(name, f[0].text, ok ? "opendir(" + literal(f[0].text) + ")" : "", f[0].text);
        return;
    }
    const handle *h = use(f[0].text);
    bool ok = h != nullptr && !h->id.empty();
    std::string owned;
    if (opname == "opensubdir") {
        ok = identifier(name) && ok;
        ok = relativepath("name", f[1]) && ok;
        define(name, ok ? h->path + "/" + f[1].text : "",
               ok ? "opensubdir(" + h->id + ", " + literal(f[1].text) + ")" : "",
               ok ? h->root : "");
    } else if (opname == "makedir") {
        ok = plainname("name", f[1]) && ok;
        if (!ownership(f, 2, owned) || !ok)
            return;
        if (target(h->path + "/" + f[1].text))
            madedirs.push_back({h->path + "/" + f[1].text, h->id + ", " + literal(f[1].text)});
        code.push_back(
            {"makedir(" + h->id + ", " + literal(f[1].text) + ", " + owned + ");", nullptr});
    } else if (opname == "owndir") {
        owndir(h, f);
    } else if (opname == "copyfile") {
        copyfile(h, f);
    } else if (opname == "linkfile") {
        linkfile(h, f);
    } else {
        makelink(h, f);
    }
}

// A subdirectory of plan B is made in its parent, which must be there: made
// by an earlier step, or already on the target. It counts as made here
// whatever the rest of its step: a plan with a fault writes no code.
void parentmade(const std::string &subdir, const std::string &where)
{
    madedirs.push_back({"HOMEDIR/" + subdir, where});
    const std::size_t slash = subdir.rfind('/');
    if (slash != std::string::npos && !subdirs.contains(subdir.substr(0, slash)))
        warning(line, "subdir " + shown(subdir) + " needs its parent " +
                          shown(subdir.substr(0, slash)) +
                          " on the target: no earlier step makes it");
    subdirs.insert(subdir);
}

// A further name of a file that plan B installs; the row names the first name
// as the step that installs it does.
void hardlinkinto(const std::vector<field> &f)
{
    bool ok = relativepath("subdir", f[0]);
    ok = plainname("name", f[1]) && ok;
    ok = relativepath("subdir2", f[2]) && ok;
    if (!plainname("name2", f[3]) || !ok)
        return;
    const std::string path = "HOMEDIR/" + f[0].text + "/" + f[1].text;
    const installedfile *file = firstfile(path, "HOMEDIR/" + f[2].text + "/" + f[3].text);
    if (file == nullptr || !target(path))
        return;
    files[path] = *file;
    hardlinks = true;
    code.push_back({"{op::hardlinkinto, " + literal(f[0].text) + ", " + literal(f[1].text) +
                        ", 0, " + file->owned + ", nullptr, nullptr, " + file->where + "},",
                    nullptr});
}

// A file that a step of plan B puts in place, at where unless that was a fault.
void installsfile(const std::string &where, bool fresh, const std::string &at,
                  const std::string &owned)
{
    ++copies;
    if (fresh)
        files[where] = {at, owned, ""};
}

// One step of plan B: a row of the table; targets are named below the home directory.
void stepb(const operation &op, const std::vector<field> &f)
{
    bool ok = true;
    std::int32_t len = 0;
    const std::string opname = op.name;
    std::string subdir = "nullptr";
    std::string file = "nullptr";
    std::string where = "HOMEDIR";
    std::string extra;  // the fields after mode, when the row has them
    if (opname != "makehome") {
        ok = relativepath("subdir", f[0]);
        subdir = literal(f[0].text);
        where += "/" + f[0].text;
    }
    if (opname != "makehome" && opname != "makesubdir") {
        ok = plainname(opname == "linkinto" ? "name" : "file", f[1]) && ok;
        file = literal(f[1].text);
        where += "/" + f[1].text;
    }
    if (opname == "zerofill")
        ok = checked("length", f[2].text, planformat::readlength(f[2].text, len)) && ok;
    std::string from;
    if (opname == "copyinto")
        ok = sourcepath(f, 5, f[1], from) && ok;
    std::string owned = "-1, -1, 0777";
    if (opname == "linkinto") {
        ok = linkcontents(f[2]) && ok;
        extra = ", nullptr, " + literal(f[2].text);
    } else if (!ownership(f, op.fields - 3, owned)) {
        ok = false;
    }
    if (opname == "makesubdir" && planformat::relativepath(f[0]).empty())
        parentmade(f[0].text, subdir);
    if (opname == "makehome")
        homemode(f[2]);
    if (!ok)
        return;
    const bool fresh = target(where);
    if (opname == "copyinto" || opname == "zerofill") {
        installsfile(where, fresh, subdir + ", " + file, owned);
        copied.push_back({line, from, opname == "zerofill", len});
    }
    if (opname == "copyinto") {
        if (fresh)
            source(from);
        if (from != f[1].text)
            extra = ", " + literal(from);
    }
    extrafields = extrafields || !extra.empty();
    code.push_back({"{op::" + opname + ", " + subdir + ", " + file + ", " + std::to_string(len) +
                        ", " + owned + extra + "},",
                    nullptr});
}

// The fields of a step are right in number: the operation's, or for a copy two
// more, "<" and the source.
bool fieldcount(const operation &op, const std::vector<field> &f, std::size_t first)
{
    const std::size_t n = f.size() < first ? 0 : f.size() - first;
    return n == op.fields || (op.source && n == op.fields + 2 && !f[first + op.fields].quoted &&
                              f[first + op.fields].text == "<");
}

// A step that ends in the unquoted mark "config" after fields right in number
// without it: a source named config, after "<", stays a source.
bool configmark(const operation *op, const std::vector<field> &f, std::size_t first)
{
    if (op == nullptr || !op->config || f.empty() || f.back().quoted || f.back().text != "config")
        return false;
    const std::vector<field> rest(f.begin(), f.end() - 1);
    return fieldcount(*op, rest, first);
}

// A copy that ends in the unquoted "size=N sha256=HEX" after fields right in
// number without them, its mark config included.
bool digestmarks(const operation *op, const std::vector<field> &f, std::size_t first)
{
    if (op == nullptr || !op->source || f.size() < first + 2 ||
        !planformat::digestfield(f[f.size() - 2], "size") ||
        !planformat::digestfield(f.back(), "sha256"))
        return false;
    const std::vector<field> rest(f.begin(), f.end() - 2);
    return fieldcount(*op, rest, first) || configmark(op, rest, first);
}

// A step of op as it is written, its fields named.
std::string written(const operation &op)
{
    std::string text = op.giveshandle ? "HANDLE = " : "";
    text += op.name;
    text += op.fields > 0 ? " " : "";
    text += op.usage;
    text += op.source ? " [< SOURCE]" : "";
    text += op.config ? " [config]" : "";
    text += op.source ? " [size=N sha256=HEX]" : "";
    return text;
}

// The operation of a line whose form is right, or null after its fault. A
// "HANDLE =" line is the definition of HANDLE whatever follows.
const operation *form(const std::vector<field> &f, bool named)
{
    const std::string opname = named && f.size() > 2 ? f[2].text : f[0].text;
    const operation *op = planformat::findop(opname);
    if (op != nullptr && op->giveshandle && op->plan == plankind &&
        ++registrations == planformat::maxdirs + 1)
        fault("more than " + std::to_string(planformat::maxdirs) +
              " directory registrations: planview's table holds " +
              std::to_string(planformat::maxdirs));
    if (op == nullptr)
        fault("unknown operation " + shown(opname));
    else if (op->plan != plankind)
        fault(opname + " is an operation of plan " + (op->plan == 'a' ? "A" : "B") +
              ", not of plan " + (plankind == 'a' ? "A" : "B"));
    else if (named != op->giveshandle ||
             (!fieldcount(*op, f, named ? 3 : 1) && !configmark(op, f, named ? 3 : 1) &&
              !digestmarks(op, f, named ? 3 : 1)))
        fault("wrong number of fields for " + opname + ": write '" + written(*op) + "'");
    else
        return op;
    if (named && plankind == 'a')
        define(f[0].text, "", "");
    return nullptr;
}

void parseline(const std::vector<field> &f)
{
    // plan B has no "HANDLE =" form: there "=" after an operation is a subdir's name
    const bool named = f.size() >= 2 && !f[1].quoted && f[1].text == "=" &&
                       (plankind == 'a' || planformat::findop(f[0].text) == nullptr);
    if (named && f.size() == 2 && plankind == 'a') {
        fault(shown(f[0].text + " =") +
              " names no operation: write 'HANDLE = opendir PATH' or "
              "'HANDLE = opensubdir HANDLE NAME'");
        define(f[0].text, "", "");
        return;
    }
    const operation *op = form(f, named);
    if (op == nullptr)
        return;
    ++steps;
    const bool digests = digestmarks(op, f, named ? 3 : 1);
    const std::vector<field> marked(f.begin(), f.end() - (digests ? 2 : 0));
    planformat::digest sum {};
    const std::string wrongsum =
        digests ? planformat::readdigest(f[f.size() - 2], f.back(), sum) : "";
    if (!wrongsum.empty())
        fault(wrongsum);
    const bool config = configmark(op, marked, named ? 3 : 1);
    const std::vector<field> args(marked.begin() + (named ? 3 : 1),
                                  marked.end() - (config ? 1 : 0));
    const std::size_t before = copied.size();
    const std::string opname = op->name;
    if (plankind == 'a')
        stepa(*op, named ? f[0].text : "", args);
    else if (opname == "hardlinkinto")
        hardlinkinto(args);
    else if (opname == "ownhome")
        declare("HOMEDIR", "nullptr");
    else if (opname == "ownsubdir" && relativepath("subdir", args[0]))
        declare("HOMEDIR/" + args[0].text, literal(args[0].text));
    else if (opname != "ownsubdir")
        stepb(*op, args);
    if (config && copied.size() > before)
        copied.back().config = true;
    if (digests && wrongsum.empty() && copied.size() > before) {
        copied.back().given = true;
        copied.back().sum = sum;
    }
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

// The steps of each line, numbered from 1: a line ends at LF, and a CR right
// before it (or before the end of the file) belongs to the line's end.
void readlines(const std::string &text)
{
    std::size_t start = 0;
    for (line = 1; start < text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string one = text.substr(start, end - start);
        if (!one.empty() && one.back() == '\r')
            one.pop_back();
        std::vector<field> f;
        const std::string wrong = planformat::split(one, f);
        if (!wrong.empty())
            fault(wrong);
        else if (!f.empty())
            parseline(f);
        start = end + 1;
    }
}

void unusedhandles()
{
    for (const handle *h : definitions)
        if (!h->used && !h->id.empty())
            warning(h->line, "handle " + shown(h->name) + " is defined but never used");
}

// A local handle that is never used would make the unit warn (-Wunused-variable).
std::string declared(const handle &h) { return h.used ? "" : "[[maybe_unused]] "; }

// Plan A as one straight-line runplan, its handles local; a longer plan as
// straight-line parts that share the handles, called by runplan in order.
std::string runplana()
{
    std::string out;
    if (code.size() <= partsteps) {
        out += "void runplan()\n{\n";
        for (const stepline &l : code)
            out += "    " +
                   (l.defines != nullptr ? declared(*l.defines) + "const dirhandle " : "") +
                   l.text + "\n";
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

// For a plan with hard links: a slot for each file it installs, in which the
// tool keeps what it left there; a plan without keeps none.
std::string installedtable()
{
    if (!hardlinks)
        return "";
    const std::string n = std::to_string(copies);
    return "\n// What the tool left at each file it installs, for the hard links to check.\n"
           "installedfile installed[" +
           n + "];\nconst std::size_t installedslots = " + n + ";\n";
}

std::string parentpath(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The directories of the plan's own: those declared, and each that the plan
// makes below one of its own, in the byte order of their paths.
std::vector<owned> owndirectories()
{
    std::vector<owned> all = owndirs;
    std::set<std::string> own;
    for (const owned &d : owndirs)
        own.insert(d.path);
    // a parent made after its subdirectory (plan B warns of it) is met on a later round
    for (bool grew = true; grew;) {
        grew = false;
        for (const owned &m : madedirs)
            if (!own.contains(m.path) && own.contains(parentpath(m.path))) {
                own.insert(m.path);
                all.push_back(m);
                grew = true;
            }
    }
    std::sort(all.begin(), all.end(),
              [](const owned &a, const owned &b) { return a.path < b.path; });
    return all;
}

// The names that the plan gives in each directory of its own: every path it
// puts in place or opens, and each directory on the way to one.
std::map<std::string, std::set<std::string>> ownnames(const std::vector<owned> &own)
{
    std::map<std::string, std::set<std::string>> names;
    for (const owned &d : own)
        names[d.path];
    std::vector<std::string> paths;
    paths.reserve(targets.size() + handles.size());
    for (const auto &[path, at] : targets)
        paths.push_back(path);
    for (const auto &[name, h] : handles)
        paths.push_back(h.path);
    for (const std::string &path : paths)
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const auto dir = names.find(path.substr(0, slash));
            if (dir != names.end())
                dir->second.insert(path.substr(slash + 1, path.find('/', slash + 1) - slash - 1));
        }
    return names;
}

// The step of a directory of the plan's own at where, its names in the table list.
void ownstep(const std::string &where, const std::string &list, std::size_t count)
{
    std::string text = plankind == 'a' ? "owndir(" : "{op::owndir, ";
    text += where;
    if (plankind == 'b')
        text += ", nullptr, 0, -1, -1, 0, nullptr, nullptr, nullptr, nullptr";
    text += ", ";
    text += list;
    text += ", ";
    text += std::to_string(count);
    text += plankind == 'a' ? ");" : "},";
    code.push_back({text, nullptr});
}

// A table of the names of each directory of the plan's own, and its step at
// the plan's end: the checkers look at what else is there once the plan's own
// steps have compared what it names.
std::string owntables()
{
    const std::vector<owned> own = owndirectories();
    if (own.empty())
        return "";
    const auto names = ownnames(own);
    std::string out =
        "namespace {\n\n// The names that the plan gives in each directory of its own, in byte order.\n";
    for (std::size_t i = 0; i < own.size(); ++i) {
        const std::set<std::string> &given = names.at(own[i].path);
        const std::string id = "own" + std::to_string(i + 1);
        std::string list = given.empty() ? "nullptr" : id;
        if (!given.empty()) {
            out += "const char *const " + id + "[] = {";
            const char *comma = "";
            for (const std::string &n : given) {
                out += comma + literal(n);
                comma = ", ";
            }
            out += "};\n";
        }
        ownstep(own[i].where, list, given.size());
    }
    return out + "\n}  // namespace\n\n";
}

std::string generated()
{
    std::string out = "// Generated by plangen from a plan file: edit the plan file, not this.\n";
    const std::string own = owntables();
    if (plankind == 'a')
        return out + "#include \"plana/plana.h\"\n\nnamespace plana {\n\n" + own + runplana() +
               installedtable() + "\n}  // namespace plana\n";
    out += "#include \"install/planb.h\"\n\nnamespace planb {\n\n" + own +
           "// operation, subdir, file, length, owner, group, mode";
    out += !own.empty()  ? ", source, link target, first subdir, first file, names, count\n"
           : hardlinks   ? ", source, link target, first subdir, first file\n"
           : extrafields ? ", source, link target\n"
                         : "\n";
    out += "const step steps[] = {\n";
    for (const stepline &l : code)
        out += "    " + l.text + "\n";
    return out + "};\nconst std::size_t stepcount = sizeof steps / sizeof steps[0];\n" +
           installedtable() + "\n}  // namespace planb\n";
}

// The bytes of one copy, fed to ctx and counted in size: its source read
// from dir, or its zeros. A source that cannot be read is the copy's fault.
bool digested(EVP_MD_CTX *ctx, const std::string &dir, const copy &c, std::uint64_t &size)
{
    char chunk[65536] = {};
    size = 0;
    if (c.zeros) {
        for (std::int32_t left = c.len; left > 0;) {
            const std::size_t n = std::min(static_cast<std::size_t>(left), sizeof chunk);
            EVP_DigestUpdate(ctx, chunk, n);
            left -= static_cast<std::int32_t>(n);
            size += n;
        }
        return true;
    }
    const std::string path = dir + "/" + c.source;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd == -1 ? errno : 0;
    while (fd != -1) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            EVP_DigestUpdate(ctx, chunk, static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? 0 : errno;
            break;
        }
    }
    if (fd != -1)
        close(fd);
    if (error != 0) {
        line = c.line;
        fault("source " + shown(c.source) + " cannot be read in " + shown(dir) + ": " +
              std::strerror(error));
    }
    return error == 0;
}

// The size and SHA-256 of one copy, read from dir (or its zeros) into d; false
// after its fault.
bool readsum(EVP_MD_CTX *ctx, const char *dir, const copy &c, planformat::digest &d)
{
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && digested(ctx, dir, c, d.size) &&
           EVP_DigestFinal_ex(ctx, d.sha256, &len) == 1;
}

// Whether the sums are the plan's own: with no start directory, every copy
// that is no zerofill gives them, or none does (false). A plan that gives some
// but not all is a fault.
bool plansums()
{
    const copy *with = nullptr;
    const copy *without = nullptr;
    for (const copy &c : copied) {
        if (c.zeros)
            continue;
        if (c.given && with == nullptr)
            with = &c;
        if (!c.given && without == nullptr)
            without = &c;
    }
    if (with != nullptr && without != nullptr) {
        line = without->line;
        fault("copy of " + shown(without->source) + " has no size=N sha256=HEX, which line " +
              std::to_string(with->line) +
              " writes: give them for every copy, or build with PLAN_SOURCES");
    }
    return with != nullptr;
}

// A copy whose plan gives a size and SHA-256 other than its source's is a fault.
void agrees(const char *dir, const copy &c, const planformat::digest &d)
{
    if (!c.given ||
        (c.sum.size == d.size && std::memcmp(c.sum.sha256, d.sha256, sizeof d.sha256) == 0))
        return;
    line = c.line;
    fault("source " + shown(c.source) + " in " + shown(dir) + " is " + planformat::digestfields(d) +
          ", not the plan's " + planformat::digestfields(c.sum));
}

std::string sumrow(const planformat::digest &d, bool config)
{
    std::string out = "    {" + std::to_string(d.size) + "u, {";
    for (std::size_t i = 0; i < sizeof d.sha256; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s0x%02x", i == 0 ? "" : ", ", d.sha256[i]);
        out += byte;
    }
    return out + (config ? "}, true},\n" : "}, false},\n");
}

// The checkers' table: a row of size and SHA-256 for each file of the plan, in
// its order, read from the start directory dir, or written in the plan when
// dir is "-"; a table that records nothing when neither gives them. Where both
// do, they must agree.
std::string sumtable(const char *dir)
{
    std::string out =
        "// Generated by plangen from a plan file and its sources: edit the plan file, not "
        "this.\n#include \"plancheck/sums.h\"\n\nnamespace plansums {\n\n";
    const bool none = std::strcmp(dir, "-") == 0;
    if (none && !plansums())
        return out +
               "// no start directory: sizes and digests are not recorded\n"
               "const sum sums[] = {{0, {}, false}};\nconst std::size_t sumcount = 0;\n\n"
               "}  // namespace plansums\n";
    out += "// size, SHA-256, configuration\nconst sum sums[] = {\n";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (const copy &c : copied) {
        planformat::digest d {};
        if (none && !c.zeros) {
            d = c.sum;
        } else if (ctx == nullptr || !readsum(ctx, dir, c, d)) {
            continue;
        } else {
            agrees(dir, c, d);
        }
        out += sumrow(d, c.config);
    }
    EVP_MD_CTX_free(ctx);
    if (ctx == nullptr) {
        line = 1;
        fault("no SHA-256 from the crypto library");
    }
    return out + "    {0, {}, false},  // the end\n};\nconst std::size_t sumcount = " +
           std::to_string(copied.size()) + ";\n\n}  // namespace plansums\n";
}

// Written to a temporary file beside the output, then renamed over it: a failed
// write leaves the old output or none, never a part of the new one.
bool writeoutput(const char *path, const std::string &text)
{
    const std::string temporary = std::string(path) + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd != -1;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0 || (n == -1 && errno == EINTR);
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ok = fd != -1 && close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path) == 0;
    if (!ok) {
        const int error = errno;
        if (fd != -1)
            unlink(temporary.c_str());
        std::fprintf(stderr, "plangen: cannot write %s: %s\n", path, std::strerror(error));
    }
    return ok;
}

// A name as make reads it in a rule; a name with a line feed cannot be written there.
std::string makename(const std::string &name)
{
    std::string out;
    for (const char c : name) {
        if (c == ' ' || c == '#' || c == '\\' || c == ':')
            out += '\\';
        out += c == '$' ? "$$" : std::string(1, c);
    }
    return out;
}

// Bytes that every build tool reads in a depfile as they are: CMake's reading
// of one turns a backslash into "/" and breaks on ":", "$" and "#", make reads
// "%" and "=" as its own.
bool plainpath(const std::string &path)
{
    return std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '+' || c == '-';
    });
}

// The directory of links beside the table, emptied: each source that a
// depfile cannot name is named there by a link of its number, which the build
// tools follow to the source's own time. False after its report.
bool emptylinks(const std::string &links)
{
    if (mkdir(links.c_str(), 0777) == -1 && errno != EEXIST) {
        std::fprintf(stderr, "plangen: cannot make %s: %s\n", links.c_str(), std::strerror(errno));
        return false;
    }
    const int fd = open(links.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd == -1 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        std::fprintf(stderr, "plangen: cannot read %s: %s\n", links.c_str(), std::strerror(errno));
        if (fd != -1)
            close(fd);
        return false;
    }
    bool ok = true;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is obsolete
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ok = unlinkat(fd, e->d_name, 0) == 0 && ok;
    closedir(d);
    if (!ok)
        std::fprintf(stderr, "plangen: cannot empty %s: %s\n", links.c_str(), std::strerror(errno));
    return ok;
}

// The sources read for the table, as a rule that the build reads: a changed
// source makes the table again. Empty after a report.
std::string depends(const std::string &dir, const std::string &output)
{
    std::string out = makename(output) + ":";
    const std::string links = output + ".sources";
    std::string from = dir;
    char cwd[PATH_MAX];
    if (dir[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        from = std::string(cwd) + "/" + dir;
    bool emptied = false;
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const copy &c = copied[i];
        const std::string path = from + "/" + c.source;
        if (c.zeros || plainpath(path)) {
            out += c.zeros ? "" : " \\\n  " + path;
            continue;
        }
        if (!emptied && !emptylinks(links))
            return "";
        emptied = true;
        const std::string link = links + "/" + std::to_string(i + 1);
        if (symlink(path.c_str(), link.c_str()) == -1) {
            std::fprintf(stderr, "plangen: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return "";
        }
        out += " \\\n  " + makename(link);
    }
    return out + "\n";
}

}  // namespace

constexpr const char *help =
    "Usage: plangen a|b PLANFILE OUTPUT\n"
    "       plangen sums a|b PLANFILE SOURCES|- OUTPUT\n"
    "Writes the code of plan A or plan B in PLANFILE to OUTPUT; with sums, the\n"
    "checkers' table of the sizes and digests of its files, read in the directory\n"
    "SOURCES (\"-\": those the plan writes, or none), and OUTPUT.d, the sources read.\n"
    "The build runs it; see plan(5).\n";

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return std::fputs(help, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    const bool sums = argc == 6 && std::strcmp(argv[1], "sums") == 0;
    char **args = sums ? argv + 1 : argv;
    if ((argc != 4 && !sums) ||
        (std::strcmp(args[1], "a") != 0 && std::strcmp(args[1], "b") != 0)) {
        std::fputs(
            "plangen: wanted a|b PLANFILE OUTPUT, or sums a|b PLANFILE SOURCES|- OUTPUT\n"
            "Try 'plangen --help'.\n",
            stderr);
        return 2;
    }
    sumsonly = sums;
    plankind = args[1][0];
    planfile = args[2];
    line = 1;
    std::string text;
    if (!readplan(text))
        return 1;
    readlines(text);
    // a use on a faulty line is not read, so only a sound plan knows its unused handles
    if (faults == 0 && !sums)
        unusedhandles();
    if (steps == 0 && faults == 0) {
        line = 1;
        fault("the plan has no steps");
    }
    if (faults != 0)
        return 1;
    if (!sums)
        return writeoutput(args[3], generated()) ? 0 : 1;
    const std::string table = sumtable(args[3]);
    if (faults != 0 || !writeoutput(args[4], table))
        return 1;
    if (std::strcmp(args[3], "-") == 0)
        return 0;
    const std::string rule = depends(args[3], args[4]);
    return !rule.empty() && writeoutput((std::string(args[4]) + ".d").c_str(), rule) ? 0 : 1;
}
