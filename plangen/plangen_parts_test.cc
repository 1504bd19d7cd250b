// A long plan A runs in parts: runplan calls them in order, a handle defined in
// one part is the one that later parts use, and every step runs once.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plana/plana.h"

namespace {

std::vector<std::string> calls;
// A handle is the index of its path here, so "/long" opened first is 0 and "/long/sub" is 1.
// Nothing clears either vector, so a second run of the plan in this process would append to the
// first.
std::vector<std::string> paths;  // by handle

std::string at(plana::dirhandle h)
{
    // A handle out of range becomes "?" in the recorded line, so it shows up as a mismatch.
    return h >= 0 && h < static_cast<int>(paths.size()) ? paths[h] : "?";
}

}  // namespace

namespace plana {

dirhandle opendir(const char *path)
{
    paths.emplace_back(path);
    return static_cast<dirhandle>(paths.size() - 1);
}

dirhandle opensubdir(dirhandle handle, const char *name)
{
    paths.push_back(at(handle) + "/" + name);
    return static_cast<dirhandle>(paths.size() - 1);
}

void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode)
{
    std::ostringstream line;
    // std::oct comes after uid and gid so that they stay decimal; mode 0755 prints as "755".
    line << "d " << at(handle) << "/" << name << " " << uid << " " << gid << " " << std::oct
         << mode;
    calls.push_back(line.str());
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    std::ostringstream line;
    // A null subdir is written as "-", which keeps it distinct from an empty one.
    line << "f " << at(handle) << "/" << (subdir != nullptr ? subdir : "-") << "/" << name << " "
         << uid << " " << gid << " " << std::oct << mode;
    calls.push_back(line.str());
}

}  // namespace plana

TEST(PlangenParts, RunEveryStepInThePlansOrder)
{
    std::vector<std::string> want;
    for (int i = 1; i <= 1200; ++i) {
        if (i == 700)
            want.emplace_back("d /long/sub -1 -1 755");
        if (i < 700)
            want.push_back("f /long/-/f" + std::to_string(i) + " -1 -1 644");
        else
            want.push_back("f /long/sub/-/f" + std::to_string(i) + " " + std::to_string(i) +
                           " -1 755");
    }
    plana::runplan();
    EXPECT_EQ(calls, want);
    // Opens are not in calls, so this is what catches a part that opens a directory again: it
    // would add a third path.
    EXPECT_EQ(paths, (std::vector<std::string> {"/long", "/long/sub"}));

    std::ifstream code(LONGPLAN_CODE);
    std::ostringstream text;
    text << code.rdbuf();
    // 1200 files, two opens and one makedir give 1203 steps, hence parts of 500, 500 and 203.
    EXPECT_NE(text.str().find("void runplan()\n{\n    part1();\n    part2();\n    part3();\n}\n"),
              std::string::npos)
        << "1203 steps in parts of 500";
}
