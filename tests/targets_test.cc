// Both tools run as root in the sandbox while another user, uid and gid 1234,
// can write their target directories. Whatever she plants at a target or a
// directory, or swaps in while a tool is held between two steps, is never
// written through: a file and a directory outside /usr/local, a device node
// and the installed files stay as they must. One table per tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox.h"

namespace {

namespace fs = std::filesystem;

// In every setup and held step, with w the work directory: $as runs a command
// as her; $v is a file and $vd a directory of root's outside /usr/local, at
// which she may point links.
const std::string names = R"sh(as='setpriv --reuid=1234 --regid=1234 --clear-groups'
v=$w/victim
vd=$w/victimdir
)sh";
// /usr/local/dev/disk stands in for a disk: a disk's mode and group, and the
// null device's numbers, so that a write through it harms nothing.
const std::string victims = "w=$(cd .. && pwd)\n" + names + R"sh(
printf 'a file of another owner\n' > "$v" && chgrp 42 "$v" && chmod 0640 "$v"
mkdir -m 0700 "$vd"
mkdir /usr/local/dev && mknod -m 0660 /usr/local/dev/disk c 1 3 && chgrp 6 /usr/local/dev/disk
)sh";

// Entries below /usr/local: path, then type and mode as sandbox::describe shows them.
using Lines = std::map<std::string, std::string>;

Lines operator+(Lines a, const Lines &b)
{
    for (const auto &[path, line] : b)
        a[path] = line;
    return a;
}

std::string text(const Lines &lines)
{
    std::string t;
    for (const auto &[path, line] : lines)
        t += line + " " + path + "\n";
    return t;
}

// What each step of the build's plan makes below /usr/local (plan B: with its
// home there), in the plan's order. Every one of these steps changes one owner.
std::vector<std::pair<std::string, std::string>> steps(char kind)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, std::string> handles;  // plan A: a handle's directory
    for (const auto &f : sandbox::plan(kind)) {
        if (f.size() > 3 && f[2] == "opendir") {
            handles[f[0]] = f[3].substr(std::string("/usr/local/").size());
            continue;
        }
        if (f.size() > 4 && f[2] == "opensubdir") {
            handles[f[0]] = handles[f[3]] + "/" + f[4];
            continue;
        }
        std::string path;
        if (f[0] == "makehome")
            path = ".";
        else if (f[0] == "makesubdir")
            path = f[1];
        else if (f[0] == "makedir")
            path = handles[f[1]] + "/" + f[2];
        else if (f[0] == "copyfile")
            path = handles[f[1]] + (f[2] == "-" ? "" : "/" + f[2]) + "/" + f[3];
        else
            path = f[1] + "/" + f[2];
        const bool dir = f[0] == "makehome" || f[0] == "makesubdir" || f[0] == "makedir";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04lo", std::stoul(f.back(), nullptr, 8));
        out.emplace_back(path, std::string(dir ? "d " : "f ") + mode);
    }
    return out;
}

// The entries of the steps before the one that makes stop; of all of them
// when stop is empty.
Lines made(char kind, const std::string &stop = "")
{
    Lines lines;
    for (const auto &[path, line] : steps(kind)) {
        if (path == stop)
            break;
        lines[path] = line;
    }
    return lines;
}

// Which change of an owner, counted from 1, is that of the step that makes path.
int ownerchange(char kind, const std::string &path)
{
    const auto s = steps(kind);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].first == path)
            return static_cast<int>(i) + 1;
    ADD_FAILURE() << "no step makes " << path;
    return 0;
}

// The entries at from and below it, moved to to: a link at from led there.
Lines moved(const Lines &lines, const std::string &from, const std::string &to)
{
    Lines out;
    for (const auto &[path, line] : lines) {
        if (path == from)
            out[to] = line;
        else if (path.starts_with(from + "/"))
            out[to + path.substr(from.size())] = line;
        else
            out[path] = line;
    }
    return out;
}

// Setup that holds the tool at its n-th change of an owner (fchown or any
// other), or at its n-th call of another kind of tests/holdat.cc, while script
// runs as root, with the names above.
std::string holdat(int n, const std::string &script, const std::string &kind = "chown")
{
    return "cat > ../hold <<'EOF'\nw=$(cd \"$(dirname \"$0\")\" && pwd)\n" + names + script +
           "\nEOF\nexport HOLDAT=\"" + kind + " " + std::to_string(n) + " sh $w/hold\"\n";
}

// Setup in which she opens target for reading and writing (creating it, hers,
// when it is missing) and keeps it open. writethrough, once the tool has
// ended, has her write a program of her own through that descriptor, and
// records what target then is: its mode and owner, whether it holds the bytes
// of source, and whether it is another inode than the one she holds.
std::string heldopen(const std::string &target)
{
    return "t=" + target + R"sh(
mkfifo -m 0666 ../ready ../go ../written
$as sh -c '{ echo > ../ready; read -r _ < ../go
    if echo "echo her own program" >&3; then echo "she wrote through her descriptor"
    else echo "her write failed"; fi > ../written; } 3<>"$1" || echo > ../ready' holder "$t" &
read -r _ < ../ready
stat -c %i "$t" > ../held
)sh";
}
std::string writethrough(const std::string &source)
{
    return "s=" + source + R"sh(
if [ -s ../held ]; then echo > ../go; read -r said < ../written; echo "$said"; fi > ../facts
stat -c '%#a %u:%g' "$t" >> ../facts
cmp -s "$t" "$s" && echo "the source's bytes" >> ../facts
[ "$(stat -c %i "$t")" != "$(cat ../held)" ] && echo "another inode" >> ../facts
true
)sh";
}
const char *wrotethrough =
    "she wrote through her descriptor\n04755 0:0\nthe source's bytes\nanother inode\n";

// Setup that runs a copy of the shell as target and waits until it runs; it
// stays, blocked, until the sandbox ends. runson records what it runs.
std::string running(const std::string &target)
{
    return "t=" + target + R"sh(
mkfifo ../ready ../hold
cp /bin/sh "$t"
"$t" -c 'echo > ../ready; read -r _ < ../hold' &
running=$!
read -r _ < ../ready
)sh";
}
const std::string runson = "readlink /proc/$running/exe > ../facts\n";

struct Case {
    const char *what;
    fs::path tool;
    std::string setup;  // root's, after the victims are made
    std::string after;  // root's, once the tool has ended; empty: nothing
    const char *err;
    int status;
    Lines tree;         // /usr/local when the tool has ended
    const char *facts;  // what the setup, a held step or after wrote to ../facts
};

// Type, permission bits, owner and group of path, without following a link;
// for a device also its numbers.
std::string node(const fs::path &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == -1)
        return "missing";
    const char type = S_ISREG(st.st_mode)   ? 'f'
                      : S_ISDIR(st.st_mode) ? 'd'
                      : S_ISCHR(st.st_mode) ? 'c'
                                            : '?';
    char text[64];
    std::snprintf(text, sizeof text, "%c %04o %u:%u", type, st.st_mode & 07777, st.st_uid,
                  st.st_gid);
    std::string described = text;
    if (type == 'c')
        described +=
            " " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    return described;
}

// Runs each case as root with the holding library preloaded (it holds only
// where a setup asks), and a second time when after is given, only so that
// after runs between the two: the second run is not examined.
void expectheld(std::span<const Case> cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::Options opts;
        opts.setup = victims + c.setup;
        opts.between = c.after;
        opts.runs = c.after.empty() ? 1 : 2;
        opts.preload = HOLDAT;
        const sandbox::Result r = sandbox::run(c.tool, sandbox::sample(), opts);
        const sandbox::Run &run = r.runs.at(0);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(sandbox::describe(run.tree), text(c.tree));
        EXPECT_EQ(sandbox::readfile(r.work / "facts"), c.facts);
        EXPECT_EQ(node(r.work / "victim"), "f 0640 0:42");
        EXPECT_EQ(sandbox::readfile(r.work / "victim"), "a file of another owner\n");
        EXPECT_EQ(node(r.work / "victimdir"), "d 0700 0:0");
        EXPECT_TRUE(fs::is_empty(r.work / "victimdir"));
        EXPECT_EQ(node(r.work / "root/dev/disk"), "c 0660 0:6 1,3");
        for (const auto &[path, entry] : r.last().tree) {
            const fs::path source = r.work / "src" / fs::path(path).filename();
            if (entry.type == 'f' && fs::is_regular_file(source)) {
                EXPECT_TRUE(sandbox::samebytes(r.content(path), sandbox::readfile(source))) << path;
            }
        }
    }
}

// Steps of her own for a tool held before the owner change of a target: a
// link to $v at the target's name, or at each temporary name that pattern
// finds beside it.
std::string swapname(const std::string &target)
{
    return "$as ln -sf \"$v\" " + target + " && echo 'the name swapped' >> \"$w/facts\"";
}
std::string swaptemp(const std::string &pattern)
{
    return "for n in " + pattern + "; do\n" +
           "  [ -e \"$n\" ] && $as ln -sf \"$v\" \"$n\" && echo 'a temporary name swapped'\n" +
           "done >> \"$w/facts\"";
}

// /usr/local writable by her group, as at a site of staff; what is made in it takes its group.
const std::string staff = "chgrp 1234 /usr/local && chmod 2775 /usr/local\n";
const Lines staffdirs = {{".", "d 2775"}, {"dev", "d 0755"}, {"dev/disk", "c 0660"}};

// bin and man writable by her group; plan A changes neither.
const std::string abase =
    "mkdir -m 0775 /usr/local/bin /usr/local/man && chgrp 1234 /usr/local/bin /usr/local/man\n";
const Lines adirs = {{".", "d 0755"},
                     {"bin", "d 0775"},
                     {"man", "d 0775"},
                     {"dev", "d 0755"},
                     {"dev/disk", "c 0660"}};

TEST(TargetsAnotherUserCanWrite, Installer)
{
    REQUIRE_SANDBOX();
    const fs::path installer = sandbox::bin("installer");
    const Lines complete = adirs + made('a');
    const int gantry = ownerchange('a', "bin/gantry");
    const std::string target = "/usr/local/bin/gantry";
    // clang-format off
    const Case cases[] = {
        {"a link at a program", installer, abase + "$as ln -s \"$v\" " + target, "",
         "", 0, complete, ""},
        {"a link at man1", installer, abase + "$as ln -s \"$vd\" /usr/local/man/man1", "",
         "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + made('a', "man/man1") + Lines{{"man/man1", "l 0777"}}, ""},
        {"a FIFO at a program", installer, abase + "$as mkfifo " + target, "",
         "", 0, complete, ""},
        {"a link at a program to a disk", installer,
         abase + "$as ln -s /usr/local/dev/disk " + target, "",
         "", 0, complete, ""},
        {"a set-user-id root program that she holds open", INSTALLER_SETUID,
         abase + heldopen(target), writethrough("gantry"),
         "", 0, adirs + Lines{{"bin/gantry", "f 4755"}}, wrotethrough},
        {"the name swapped for a link before the owner and mode", installer,
         abase + holdat(gantry, swapname(target)), "",
         "", 0, complete, "the name swapped\n"},
        {"the temporary name swapped for a link before the owner and mode", installer,
         abase + holdat(gantry, swaptemp("/usr/local/bin/.installer-*")), "",
         "", 0, complete + Lines{{"bin/gantry", "l 0777"}}, "a temporary name swapped\n"},
        {"root's /usr/local/man, a link to share/man", installer,
         abase + "rmdir /usr/local/man && mkdir -p /usr/local/share/man\n"
                 "ln -s share/man /usr/local/man", "",
         "", 0, moved(complete, "man", "share/man") +
                    Lines{{"man", "l 0777"}, {"share", "d 0755"}, {"share/man", "d 0755"}}, ""},
        {"root's man1, a link whose .. stays below man", installer,
         abase + "mkdir -p /usr/local/man/old /usr/local/man/pages\n"
                 "ln -s old/../pages /usr/local/man/man1", "",
         "", 0, moved(complete, "man/man1", "man/pages") +
                    Lines{{"man/man1", "l 0777"}, {"man/old", "d 0755"}}, ""},
        // root's links elsewhere, which she moves to man1 (rename needs no ownership)
        {"root's absolute link, moved to man1", installer,
         abase + "ln -s \"$vd\" /usr/local/bin/pages && $as mv /usr/local/bin/pages /usr/local/man/man1",
         "", "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + made('a', "man/man1") + Lines{{"man/man1", "l 0777"}}, ""},
        {"root's link that climbs out of man, moved to man1", installer,
         abase + "ln -s \"../../..$vd\" /usr/local/bin/pages && $as mv /usr/local/bin/pages "
                 "/usr/local/man/man1",
         "", "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + made('a', "man/man1") + Lines{{"man/man1", "l 0777"}}, ""},
        {"root's link to /usr/local/share, which is out of man, at man1", installer,
         abase + "mkdir -p /usr/local/share/man1 && ln -s ../share/man1 /usr/local/man/man1", "",
         "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + made('a', "man/man1") + Lines{{"man/man1", "l 0777"}, {"share", "d 0755"},
                                                {"share/man1", "d 0755"}}, ""},
        // a subdirectory that no step makes: the copy's own walk
        {"her link at a copy's subdirectory", INSTALLER_SUBDIR,
         abase + "$as ln -s \"$vd\" /usr/local/man/man1", "",
         "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + Lines{{"man/man1", "l 0777"}}, ""},
        {"root's absolute link, moved to a copy's subdirectory", INSTALLER_SUBDIR,
         abase + "ln -s \"$vd\" /usr/local/bin/pages && $as mv /usr/local/bin/pages /usr/local/man/man1",
         "", "installer error: Could not change directory to 'man1':\n  Permission denied\n", 1,
         adirs + Lines{{"man/man1", "l 0777"}}, ""},
        {"root's link below man at a copy's subdirectory", INSTALLER_SUBDIR,
         abase + "mkdir /usr/local/man/pages && ln -s pages /usr/local/man/man1", "",
         "", 0, adirs + Lines{{"man/man1", "l 0777"}, {"man/pages", "d 0755"},
                              {"man/pages/gantry.1", "f 0644"}}, ""},
        {"a running program", installer, abase + running(target), runson,
         "", 0, complete, "/usr/local/bin/gantry (deleted)\n"},
        // on the way to the plan's directories a link of root's is followed only where she
        // cannot move one: not in a /usr/local that her group may write
        {"root's link moved onto /usr/local/bin, in a /usr/local her group may write", installer,
         staff + "mkdir /usr/local/man && ln -s \"$vd\" /usr/local/pages\n"
                 "$as mv /usr/local/pages /usr/local/bin", "",
         "installer error: Could not change directory to '/usr/local/bin':\n  Permission denied\n", 1,
         staffdirs + Lines{{"bin", "l 0777"}, {"man", "d 2755"}}, ""},
        {"root's /usr/local/man, a link to share/man, in a /usr/local her group may write",
         installer, staff + "mkdir /usr/local/bin && mkdir -p /usr/local/share/man\n"
                            "ln -s share/man /usr/local/man", "",
         "installer error: Could not change directory to '/usr/local/man':\n  Permission denied\n", 1,
         staffdirs + Lines{{"bin", "d 2755"}, {"man", "l 0777"}, {"share", "d 2755"},
                           {"share/man", "d 2755"}}, ""},
    };
    // clang-format on
    expectheld(cases);
}

// Her own home: /usr/local, the default build's, or the set-user-id build's
// home below /usr/local/stow, which her group may write.
const std::string bbase = "chown 1234:1234 /usr/local\n";
const Lines bdirs = {{"dev", "d 0755"}, {"dev/disk", "c 0660"}};
const std::string stowbase = "mkdir -m 0775 /usr/local/stow && chgrp 1234 /usr/local/stow\n";
const std::string home = SETUID_HOME;
const Lines stowdirs = {
    {".", "d 0755"}, {"stow", "d 0775"}, {"dev", "d 0755"}, {"dev/disk", "c 0660"}};

TEST(TargetsAnotherUserCanWrite, Install)
{
    REQUIRE_SANDBOX();
    ASSERT_EQ(sandbox::homedir(), "/usr/local") << "the cases are written for the default home";
    ASSERT_TRUE(home.starts_with("/usr/local/stow/"));
    const fs::path install = sandbox::bin("install");
    const Lines complete = bdirs + made('b');
    const int bollard = ownerchange('b', "bin/bollard");
    const std::string target = "/usr/local/bin/bollard";
    const std::string bin = bbase + "$as mkdir /usr/local/bin\n";  // hers
    const std::string below = home.substr(std::string("/usr/local/").size());
    // the opens of install's own before the one of bin in her directory: the walk to the
    // home's parent and the home (4), the refused open of the link bin and of the link itself,
    // then sub and inner
    const int innerbin = 9;
    // clang-format off
    const Case cases[] = {
        {"a link at a program", install, bin + "$as ln -s \"$v\" " + target, "",
         "", 0, complete, ""},
        {"a link at bin", install, bbase + "$as ln -s \"$vd\" /usr/local/bin", "",
         "install: fatal: unable to switch to /usr/local/bin: access denied\n", 111,
         bdirs + made('b', "bin") + Lines{{"bin", "l 0777"}}, ""},
        {"a link at man/man5", install,
         bbase + "$as mkdir /usr/local/man && $as ln -s \"$vd\" /usr/local/man/man5", "",
         "install: fatal: unable to switch to /usr/local/man/man5: access denied\n", 111,
         bdirs + made('b', "man/man5") + Lines{{"man/man5", "l 0777"}}, ""},
        {"a link at the home", INSTALL_SETUID, stowbase + "$as ln -s \"$vd\" " + home, "",
         "install: fatal: unable to switch to /usr/local/stow/bollard-1.0: access denied\n", 111,
         stowdirs + Lines{{below, "l 0777"}}, ""},
        {"a FIFO at a program", install, bin + "$as mkfifo " + target, "",
         "", 0, complete, ""},
        {"a link at a program to a disk", install,
         bin + "$as ln -s /usr/local/dev/disk " + target, "",
         "", 0, complete, ""},
        {"a set-user-id root program that she holds open", INSTALL_SETUID,
         stowbase + "$as mkdir -p " + home + "/bin\n" + heldopen(home + "/bin/bollard"),
         writethrough("bollard"),
         "", 0, stowdirs + Lines{{below, "d 0755"}, {below + "/bin", "d 0755"},
                                 {below + "/bin/bollard", "f 4755"}}, wrotethrough},
        {"the name swapped for a link before the owner and mode", install,
         bin + holdat(bollard, swapname(target)), "",
         "", 0, complete, "the name swapped\n"},
        {"the temporary name swapped for a link before the owner and mode", install,
         bin + holdat(bollard, swaptemp("/usr/local/bin/.install-*")), "",
         "", 0, complete + Lines{{"bin/bollard", "l 0777"}}, "a temporary name swapped\n"},
        {"root's /usr/local/man, a link to share/man", install,
         bbase + "mkdir -p /usr/local/share/man && ln -s share/man /usr/local/man", "",
         "", 0, moved(complete, "man", "share/man") + Lines{{"man", "l 0777"}, {"share", "d 0755"}},
         ""},
        {"root's man/man1, a link that climbs to share/man1 below home", install,
         bbase + "mkdir -p /usr/local/man /usr/local/share/man1 && ln -s ../share/man1 /usr/local/man/man1",
         "", "", 0, moved(complete, "man/man1", "share/man1") +
                        Lines{{"man/man1", "l 0777"}, {"share", "d 0755"}}, ""},
        // root's links elsewhere, which she moves to man/man1 (rename needs no ownership)
        {"root's absolute link, moved to man/man1", install,
         bbase + "$as mkdir /usr/local/man && ln -s \"$vd\" /usr/local/pages\n"
                 "$as mv /usr/local/pages /usr/local/man/man1", "",
         "install: fatal: unable to switch to /usr/local/man/man1: access denied\n", 111,
         bdirs + made('b', "man/man1") + Lines{{"man/man1", "l 0777"}}, ""},
        {"root's link that climbs out of home, moved to man/man1", install,
         bbase + "$as mkdir /usr/local/man && ln -s \"../..$vd\" /usr/local/pages\n"
                 "$as mv /usr/local/pages /usr/local/man/man1", "",
         "install: fatal: unable to switch to /usr/local/man/man1: access denied\n", 111,
         bdirs + made('b', "man/man1") + Lines{{"man/man1", "l 0777"}}, ""},
        {"a link at a parent of the home", INSTALL_SETUID, bbase + "$as ln -s \"$vd\" /usr/local/stow",
         "", "install: fatal: unable to mkdir /usr/local/stow/bollard-1.0: access denied\n", 111,
         bdirs + Lines{{".", "d 0755"}, {"stow", "l 0777"}}, ""},
        {"a running program", install, bbase + "mkdir /usr/local/bin\n" + running(target), runson,
         "", 0, complete, "/usr/local/bin/bollard (deleted)\n"},
        // on the way to the home and at its name a link of root's is followed only where she
        // cannot move one
        {"root's link moved onto the home's name", INSTALL_SETUID,
         stowbase + "ln -s \"$vd\" /usr/local/stow/current && $as mv /usr/local/stow/current " + home,
         "", "install: fatal: unable to switch to /usr/local/stow/bollard-1.0: access denied\n", 111,
         stowdirs + Lines{{below, "l 0777"}}, ""},
        {"root's link on the way to the home, in a /usr/local her group may write", INSTALL_SETUID,
         staff + "mkdir /usr/local/pkgs && ln -s pkgs /usr/local/stow", "",
         "install: fatal: unable to mkdir /usr/local/stow/bollard-1.0: access denied\n", 111,
         staffdirs + Lines{{"pkgs", "d 2755"}, {"stow", "l 0777"}}, ""},
        // with no makehome step the home is reached by the same rule
        {"root's link moved onto the home's name, with no makehome step", INSTALL_NOHOME,
         stowbase + "mkdir -p /usr/local/pkgs/bollard-1.0 && "
                    "ln -s ../pkgs/bollard-1.0 /usr/local/stow/current && "
                    "$as mv /usr/local/stow/current " + home,
         "", "install: fatal: unable to switch to /usr/local/stow/bollard-1.0: access denied\n", 111,
         stowdirs + Lines{{below, "l 0777"}, {"pkgs", "d 0755"}, {"pkgs/bollard-1.0", "d 0755"}}, ""},
        {"root's link at the home's name where only root may write, with no makehome step",
         INSTALL_NOHOME,
         "mkdir -p /usr/local/stow /usr/local/pkgs/bollard-1.0 && ln -s ../pkgs/bollard-1.0 " + home,
         "", "", 0, bdirs + Lines{{".", "d 0755"}, {"stow", "d 0755"}, {below, "l 0777"},
                                  {"pkgs", "d 0755"}, {"pkgs/bollard-1.0", "d 0755"},
                                  {"pkgs/bollard-1.0/bin", "d 0755"},
                                  {"pkgs/bollard-1.0/bin/bollard", "f 4755"}}, ""},
        {"root's link on the way to the home, where only root may write", INSTALL_SETUID,
         "mkdir /usr/local/pkgs && ln -s pkgs /usr/local/stow", "",
         "", 0, bdirs + Lines{{".", "d 0755"}, {"pkgs", "d 0755"}, {"stow", "l 0777"},
                              {"pkgs/bollard-1.0", "d 0755"}, {"pkgs/bollard-1.0/bin", "d 0755"},
                              {"pkgs/bollard-1.0/bin/bollard", "f 4755"}}, ""},
        // below the home: her directory, on the way of root's link to bin, moved out of the home
        // while the walk is in it; held at the open of bin inside it
        {"her directory moved out of the home during the walk", INSTALL_SETUID,
         stowbase + "mkdir -p " + home + "/sub && chown 1234:1234 " + home + "/sub\n"
         "$as mkdir -m 0700 -p " + home + "/sub/inner/bin && ln -s sub/inner/bin " + home + "/bin\n" +
             holdat(innerbin, "$as mv " + home + "/sub/inner /usr/local/stow/inner && "
                              "echo 'moved out' >> \"$w/facts\"", "openat"), "",
         "install: fatal: unable to switch to /usr/local/stow/bollard-1.0/bin: access denied\n", 111,
         stowdirs + Lines{{below, "d 0755"}, {below + "/bin", "l 0777"}, {below + "/sub", "d 0755"},
                          {"stow/inner", "d 0755"}, {"stow/inner/bin", "d 0700"}}, "moved out\n"},
    };
    // clang-format on
    expectheld(cases);
}

}  // namespace
