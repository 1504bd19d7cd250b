// Both tools with a plan of hard links: a program of four names in bin and
// sbin, a page of two. Every name ends on the one file that the run installed,
// whatever stood there before, on a rerun and on an upgrade; and a first name
// that another user swapped for a file of hers after the copy is refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Root's, in the start directory, after the last run: each file below
// /usr/local with its link count, its inode as i1, i2, ... in the order found,
// its path and the source whose bytes it holds ("none": no file of the start
// directory).
const std::string files = R"sh(cd /usr/local && find . -type f | LC_ALL=C sort | while read -r f; do
    held=none
    for s in "$OLDPWD"/*; do cmp -s "$f" "$s" && held=${s##*/}; done
    echo "$(stat -c '%h %i' "$f") ${f#./} $held"
done | awk '!($2 in id) { id[$2] = "i" ++n } { $2 = id[$2]; print }'
)sh";

const std::string tree =
    "d 0755 .\n"
    "d 0755 bin\n"
    "f 0755 bin/bunzip2\n"
    "f 0755 bin/bzcat\n"
    "f 0755 bin/bzip2\n"
    "d 0755 man\n"
    "d 0755 man/man1\n"
    "f 0644 man/man1/bunzip2.1\n"
    "f 0644 man/man1/bzip2.1\n"
    "d 0755 sbin\n"
    "f 0755 sbin/bzip2\n";

// The four names and the two, each group on one inode, with the bytes of
// program and page.
std::string linked(const std::string &program, const std::string &page)
{
    return "4 i1 bin/bunzip2 " + program + "\n4 i1 bin/bzcat " + program + "\n4 i1 bin/bzip2 " +
           program + "\n2 i2 man/man1/bunzip2.1 " + page + "\n2 i2 man/man1/bzip2.1 " + page +
           "\n4 i1 sbin/bzip2 " + program + "\n";
}

struct Row {
    const char *what;
    std::string setup;
    std::string between;  // empty: one run
};

// more: the tree's and the files' lines of what the tool's plan has beyond the two.
void expectlinked(const fs::path &tool, const std::string &program, const std::string &page,
                  const std::string &moretree = "", const std::string &morefiles = "")
{
    // clang-format off
    const Row rows[] = {
        {"a first run", "", ""},
        {"a rerun", "", ":"},
        {"an upgrade where the program changed", "", "echo 'version 2' >> " + program},
        {"names that were copies and a link before",
         "mkdir -p /usr/local/bin /usr/local/sbin\n"
         "echo 'an old copy' > /usr/local/bin/bunzip2\n"
         "cp /usr/local/bin/bunzip2 /usr/local/sbin/bzip2\n"
         "ln -s /etc/passwd /usr/local/bin/bzcat\n", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        sandbox::Options opts;
        opts.setup = row.setup;
        opts.between = row.between;
        opts.runs = row.between.empty() ? 1 : 2;
        opts.after = files;
        const sandbox::Result r = sandbox::run(tool, sandbox::sample(), opts);
        for (const sandbox::Run &run : r.runs) {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(sandbox::describe(run.tree), tree + moretree);
        }
        EXPECT_EQ(r.after, linked(program, page) + morefiles);
        // each run installs a file of its own, and every name follows it
        if (r.runs.size() == 2) {
            EXPECT_NE(r.runs[0].tree.at("bin/bzip2").ino, r.runs[1].tree.at("bin/bzip2").ino);
        }
    }
}

TEST(HardLinks, InstallerGivesEveryNameTheFileItInstalled)
{
    REQUIRE_SANDBOX();
    expectlinked(INSTALLER_LINKS, "gantry", "gantry.1");
}

TEST(HardLinks, InstallGivesEveryNameTheFileItInstalled)
{
    REQUIRE_SANDBOX();
    // and a ledger of 100 zero bytes, of two names
    expectlinked(INSTALL_LINKS, "bollard", "bollard.1",
                 "d 0755 var\nf 0600 var/ledger\nf 0600 var/ledger.0\n",
                 "2 i3 var/ledger none\n2 i3 var/ledger.0 none\n");
}

// sbin is root's link to bin: the further name sbin/bzip2 is bin/bzip2 itself,
// which rename leaves as it is. Three runs, and no temporary name is left.
void expectonefile(const fs::path &tool, const std::string &moretree)
{
    sandbox::Options opts;
    opts.setup = "mkdir /usr/local/bin && ln -s bin /usr/local/sbin";
    opts.between = "true";
    opts.runs = 3;
    const sandbox::Result r = sandbox::run(tool, sandbox::sample(), opts);
    for (const sandbox::Run &run : r.runs) {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(
            sandbox::describe(run.tree),
            "d 0755 .\nd 0755 bin\nf 0755 bin/bunzip2\nf 0755 bin/bzcat\nf 0755 bin/bzip2\n"
            "d 0755 man\nd 0755 man/man1\nf 0644 man/man1/bunzip2.1\nf 0644 man/man1/bzip2.1\n"
            "l 0777 sbin\n" +
                moretree);
    }
}

TEST(HardLinks, InstallerLeavesNoTemporaryNameWhereTheFurtherNameIsTheFirst)
{
    REQUIRE_SANDBOX();
    expectonefile(INSTALLER_LINKS, "");
}

TEST(HardLinks, InstallLeavesNoTemporaryNameWhereTheFurtherNameIsTheFirst)
{
    REQUIRE_SANDBOX();
    expectonefile(INSTALL_LINKS, "d 0755 var\nf 0600 var/ledger\nf 0600 var/ledger.0\n");
}

// The directory of a first name is the one its copy kept: man/man1 of the page
// is walked to once for the copy and once for the further name's own way to it.
TEST(HardLinks, InstallerLinksFromTheDirectoryTheCopyKept)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.strace = "-e trace=openat2";
    const sandbox::Result r = sandbox::run(INSTALLER_LINKS, sandbox::sample(), opts);
    ASSERT_EQ(r.last().status, 0) << r.last().err;
    std::string opens;
    for (const std::string &call : sandbox::calls(r.last().trace, ""))
        if (call.find("man1\"") != std::string::npos)
            opens += call.substr(0, call.find(',', call.find(',') + 1)) + "\n";
    EXPECT_EQ(opens, "openat2(7, \"man1\"\nopenat2(4, \"man/man1\"\n");
}

// bin is hers, uid and gid 1234. Held at its first link, the tool waits while
// she puts a file of her own at bzip2, which the copy has just installed, or
// her link to the installed file, which she moved to another name.
struct Swap {
    const char *what;
    const char *hers;  // her commands in bin
    std::string tree;  // beside the directories
    std::string files;
};

const Swap swaps[] = {
    {"a file of hers", "echo her own > .hers && chmod 0755 .hers && mv -f .hers bzip2",
     "f 0755 bin/bzip2\n", "1 i1 bin/bzip2 none\n"},
    {"her link to the installed file, moved", "mv bzip2 .real && ln -s .real bzip2",
     "f 0755 bin/.real\nl 0777 bin/bzip2\n", "1 i1 bin/.real SOURCE\n"},
};

std::string swapping(const char *hers)
{
    return std::string(
               "mkdir /usr/local/bin && chown 1234:1234 /usr/local/bin\n"
               "cat > ../hold <<'EOF'\n"
               "cd /usr/local/bin && setpriv --reuid=1234 --regid=1234 --clear-groups sh -c '") +
           hers + "'\nEOF\nexport HOLDAT=\"link 1 sh $(cd .. && pwd)/hold\"\n";
}

void expectrefused(const fs::path &tool, const std::string &source, const std::string &err,
                   int status)
{
    for (const Swap &swap : swaps) {
        SCOPED_TRACE(swap.what);
        sandbox::Options opts;
        opts.setup = swapping(swap.hers);
        opts.preload = HOLDAT;
        opts.after = files;
        const sandbox::Result r = sandbox::run(tool, sandbox::sample(), opts);
        EXPECT_EQ(r.last().err, err);
        EXPECT_EQ(r.last().out, "");
        EXPECT_EQ(r.last().status, status);
        EXPECT_EQ(sandbox::describe(r.last().tree),
                  "d 0755 .\nd 0755 bin\n" + swap.tree +
                      "d 0755 man\nd 0755 man/man1\nd 0755 sbin\n");
        std::string want = swap.files;
        if (want.find("SOURCE") != std::string::npos)
            want.replace(want.find("SOURCE"), 6, source);
        EXPECT_EQ(r.after, want);
    }
}

TEST(HardLinks, InstallerRefusesAFirstNameSwappedSinceTheCopy)
{
    REQUIRE_SANDBOX();
    expectrefused(INSTALLER_LINKS, "gantry",
                  "installer error: Refusing a hard link to a replaced first name 'bunzip2':\n"
                  "  Stale file handle\n",
                  1);
}

TEST(HardLinks, InstallRefusesAFirstNameSwappedSinceTheCopy)
{
    REQUIRE_SANDBOX();
    expectrefused(INSTALL_LINKS, "bollard",
                  "install: fatal: unable to link .../bin/bunzip2 to a replaced first name: "
                  "stale NFS file handle\n",
                  111);
}

}  // namespace
