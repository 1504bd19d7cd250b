// placeat: the scripts' file work by descriptor. Usage: placeat OPERATION ARGS; placeat --help.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "placeat/placeat.h"
#include "support/fatal.h"
#include "support/iobuf.h"

namespace {

// Turns a command line into one call of a placeat_ operation and returns that call's result as the
// exit status. main answers --help first, then looks the operation up in a constant table whose
// row drives what follows: which options are accepted, how many operands must be present and which
// of them are checked as names. Options and operands are collected in one pass, the operands are
// checked as text, and only then does run call the operation. A usage error ends the program with
// status 2 before any operation is called.
constexpr char usage[] =
    "Usage: placeat OPERATION [OPTION]... ARGUMENT...\n"
    "The file work of scripts that run as root in trees other users may write, by descriptor.\n"
    "\n"
    "  write [--owner UID:GID] [--mode MODE] DIR NAME\n"
    "                         standard input becomes DIR/NAME (default: the running user's, 0644)\n"
    "  link DIR NAME TARGET   a symbolic link DIR/NAME holding TARGET\n"
    "  mkdir [--owner UID:GID] [--mode MODE] DIR NAME\n"
    "                         a directory DIR/NAME (default 0755); a directory there is kept\n"
    "  remove DIR NAME        a file or link DIR/NAME; none there is no failure\n"
    "  rmdir DIR NAME         an empty directory DIR/NAME; none there is no failure\n"
    "  rename DIR FROM TO     DIR/FROM renamed DIR/TO\n"
    "  read PATH              the file PATH on standard output, read as the user who decides it\n"
    "  copytree SRC DEST      the tree SRC, read so, copied into the new directory DEST\n"
    "  --help                 this text\n"
    "\n"
    "DIR is an absolute path, reached from / a name at a time: a link is followed only when it is\n"
    "root's or the running user's and stands where no other user may put or move it, and a directory\n"
    "on the way that another user could move or replace is refused. NAME, FROM and TO are plain names\n"
    "below DIR, no link followed. A new entry comes into being under a temporary name, is forced to\n"
    "disk and renamed over NAME (a link there is replaced, never followed); the directory is then\n"
    "forced to disk too.\n"
    "read and copytree judge every link and directory on the way to PATH or SRC: the first user\n"
    "other than root who owns one, or owns the directory holding one of root's, decides, and reads\n"
    "it with that user's ids and groups. Nothing on /proc is read. copytree writes DEST, in a\n"
    "directory of root's that no one else may write, with the tree's owners, modes and times,\n"
    "set-id bits only where the reader could have given them, links kept as links.\n"
    "Exit status: 0 done, 1 refused or failed (one line on standard error), 2 bad usage.\n";

// A usage error: its line and where the usage is; status 2.
int badusage(const char *s1, const char *s2, const char *s3 = nullptr)
{
    placeat_say("placeat: ", s1, s2, s3, nullptr, nullptr, nullptr);
    placeat_say("Try 'placeat --help'.", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 2;
}

// A decimal id, whole and below 2^32 - 1 (-1 is no id).
bool parseid(const char *text, const char *end, std::uint32_t *id)
{
    // At most ten digits are taken, leading zeros included, so v stays below 10^10 and the 64-bit
    // sum cannot overflow before the range check below.
    if (text == end || end - text > 10)
        return false;
    std::uint64_t v = 0;
    for (const char *p = text; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    // 4294967295 is -1 as a 32-bit id, which chown takes as "leave this id unchanged"; 4294967294
    // is the highest id accepted.
    if (v >= 0xffffffffU)
        return false;
    *id = static_cast<std::uint32_t>(v);
    return true;
}

bool parseowner(const char *text, options *o)
{
    const char *colon = std::strchr(text, ':');
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The split is at the first colon, so "1:2:3" fails on the second colon within the gid, and
    // "5:" or ":5" fails on the empty half. *o is written only once both halves have parsed.
    if (colon == nullptr || !parseid(text, colon, &uid) ||
        !parseid(colon + 1, colon + std::strlen(colon), &gid))
        return false;
    o->uid = uid;
    o->gid = gid;
    return true;
}

bool parsemode(const char *text, options *o)
{
    // Five characters leave room for a leading zero, as in "02755". The length limit also keeps m
    // small enough that the octal sum cannot overflow.
    if (text[0] == '\0' || std::strlen(text) > 5)
        return false;
    mode_t m = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '7')
            return false;
        // "755" gives 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493, which is 0755.
        m = m * 8 + static_cast<mode_t>(*p - '0');
    }
    // Five digits can still go past the twelve mode bits: "10000" is refused here, while "07777"
    // passes.
    if (m > 07777)
        return false;
    o->mode = m;
    return true;
}

// What an operation takes: its operands' count and whether --owner and --mode apply.
struct operation {
    const char *name;
    int operands;
    // When false, parseoption refuses every argument that begins with "--", not just these two
    // options.
    bool owned;
    const char *operandnames;
};

// The names here are compared again in run and checkoperands, and run treats a name it doesn't
// test for as copytree. A new row therefore needs its branch in both, and maxoperands must cover
// its operand count.
constexpr operation operations[] = {
    {"write", 2, true, "DIR NAME"},  {"link", 3, false, "DIR NAME TARGET"},
    {"mkdir", 2, true, "DIR NAME"},  {"remove", 2, false, "DIR NAME"},
    {"rmdir", 2, false, "DIR NAME"}, {"rename", 3, false, "DIR FROM TO"},
    {"read", 1, false, "PATH"},      {"copytree", 2, false, "SRC DEST"},
};

constexpr int maxoperands = 3;

const operation *operationnamed(const char *name)
{
    for (const operation &op : operations)
        if (std::strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

// The option at argv[*i], --owner or --mode, its value joined by "=" or the next argument:
// true, or false with the usage error written.
bool parseoption(int argc, char **argv, int *i, const operation &op, options *o)
{
    const char *arg = argv[*i];
    const char *eq = std::strchr(arg, '=');
    // The length of the name alone, without "=" and the value. Comparing it exactly refuses
    // shortened or longer spellings such as "--own" or "--owners".
    const std::size_t len = eq == nullptr ? std::strlen(arg) : static_cast<std::size_t>(eq - arg);
    const bool owner = len == 7 && std::strncmp(arg, "--owner", 7) == 0;
    const bool mode = len == 6 && std::strncmp(arg, "--mode", 6) == 0;
    if (!op.owned || (!owner && !mode)) {
        badusage("unrecognized option '", arg, "'");
        return false;
    }
    // With "--mode=600" the value is in the same argument; with "--mode 600" *i is moved on, so
    // the caller's loop doesn't take 600 as an operand. The next argument is taken whatever it
    // looks like, even "--". "--mode=" gives an empty value, not a null one, and parsemode refuses
    // it.
    const char *value = eq != nullptr ? eq + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    if (value == nullptr) {
        badusage("option requires an argument: ", owner ? "--owner" : "--mode");
        return false;
    }
    if (owner ? !parseowner(value, o) : !parsemode(value, o)) {
        badusage(owner ? "--owner must be UID:GID in decimal: "
                       : "--mode must be octal, at most 7777: ",
                 value);
        return false;
    }
    return true;
}

// Options wherever they stand before "--", the other arguments into operands: their count
// (one more than the operation takes when there are more), or -1 with the usage error written.
int parseoptions(int argc, char **argv, const operation &op, options *o, char **operands)
{
    int n = 0;
    bool more = true;  // options may follow
    // Starts at 2 because argv[1] is the operation.
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        if (more && std::strcmp(arg, "--") == 0) {
            // Only the first "--" is dropped; a second one is an operand. A name that itself
            // begins with "--" has to come after it, while one with a single dash is an operand
            // anywhere.
            more = false;
        } else if (more && arg[0] == '-' && arg[1] == '-') {
            if (!parseoption(argc, argv, &i, op, o))
                return -1;
        } else if (n == op.operands) {
            // Tested before the store below, so operands never receives more than op.operands
            // entries. The scan stops here, and options further on are not looked at.
            return op.operands + 1;
        } else {
            operands[n++] = argv[i];
        }
    }
    return n;
}

// Relies on the operand count and checkoperands having passed, since it indexes operands without
// checking. o reaches only write and mkdir, the two operations that take options.
int run(const operation &op, const options &o, char **operands)
{
    const char *name = op.name;
    if (std::strcmp(name, "write") == 0)
        return placeat_write(o, operands[0], operands[1]);
    if (std::strcmp(name, "link") == 0)
        return placeat_link(operands[0], operands[1], operands[2]);
    if (std::strcmp(name, "mkdir") == 0)
        return placeat_mkdir(o, operands[0], operands[1]);
    // The second letter tells the two apart: "rmdir" has 'm' and asks for a directory to be
    // removed, "remove" has 'e' and asks for a file or link.
    if (std::strcmp(name, "remove") == 0 || std::strcmp(name, "rmdir") == 0)
        return placeat_remove(operands[0], operands[1], name[1] == 'm');
    if (std::strcmp(name, "rename") == 0)
        return placeat_rename(operands[0], operands[1], operands[2]);
    if (std::strcmp(name, "read") == 0)
        return placeat_read(operands[0]);
    return placeat_copytree(operands[0], operands[1]);
}

// The operands that name entries below DIR: plain names, checked before anything is opened.
int checkoperands(const operation &op, char **operands)
{
    if (std::strcmp(op.name, "read") == 0 || std::strcmp(op.name, "copytree") == 0) {
        for (int k = 0; k < op.operands; ++k)
            if (operands[k][0] != '/')
                return badusage(op.name[0] == 'r' ? "PATH"
                                : k == 0          ? "SRC"
                                                  : "DEST",
                                " must be an absolute path: ", operands[k]);
        // DEST is made: its last name must be one
        const bool copy = op.operands == 2;
        // strrchr can't return null here, because the loop above has made sure that operands[1]
        // begins with '/'. For "/srv/new" the text checked is "new"; for "/srv/new/" it is the
        // empty string after the last slash.
        if (copy && !placeat_plainpath(std::strrchr(operands[1], '/') + 1))
            return badusage("DEST must end in a plain name: ", operands[1]);
        return 0;
    }
    if (operands[0][0] != '/')
        return badusage("DIR must be an absolute path: ", operands[0]);
    // link's third operand is the text the link will hold, not an entry below DIR, so it goes
    // unchecked. For the others everything after DIR is a name: one for write, mkdir, remove and
    // rmdir, two for rename.
    const int names = std::strcmp(op.name, "link") == 0 ? 1 : op.operands - 1;
    for (int k = 1; k <= names; ++k)
        if (!placeat_plainpath(operands[k]))
            return badusage("not a relative path of plain names: ", operands[k]);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Scanned before anything else is parsed, so --help wins even with a bad operation or where an
    // option's value would stand. After "--" it is an ordinary operand.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            // The -1 leaves out the string's terminating null byte.
            const bool written = writeall(syswrite, 1, usage, sizeof usage - 1) == 0;
            return written ? 0 : 1;
        }
    }
    if (argc < 2)
        return badusage("missing OPERATION", "");
    const operation *op = operationnamed(argv[1]);
    // The operation has to come first: "placeat --mode 600 write" ends here, with --mode reported
    // as an unrecognized option.
    if (op == nullptr)
        return argv[1][0] == '-' ? badusage("unrecognized option '", argv[1], "'")
                                 : badusage("unknown operation: ", argv[1]);
    // Defaults in the order uid, gid, mode, taken from the effective ids; parseoptions overwrites
    // those the command line gives.
    options o {geteuid(), getegid(), std::strcmp(op->name, "mkdir") == 0 ? 0755U : 0644U};
    // never null, whatever the count
    char none[] = "";
    char *operands[maxoperands + 1] = {none, none, none, none};
    const int n = parseoptions(argc, argv, *op, &o, operands);
    // The usage error is already written at this point, so only the status is left to give.
    if (n == -1)
        return 2;
    if (n != op->operands) {
        placeat_say("placeat: ", op->name, " takes ", op->operandnames, nullptr, nullptr, nullptr);
        placeat_say("Try 'placeat --help'.", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return 2;
    }
    if (checkoperands(*op, operands) != 0)
        return 2;
    return run(*op, o, operands);
}
