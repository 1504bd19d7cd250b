// plancheck's side of the directory-handle operations: each checks what
// installer would have put in place, in the plan's order. A handle is a slot
// of the table of plancheck/handles.h.
#include <fcntl.h>

#include "plana/plana.h"
#include "plancheck/check.h"
#include "plancheck/handles.h"

using handles::pieces;
using handles::slots;
using handles::store;
using handles::table;

namespace plana {

dirhandle opendir(const char *path) { return store(check::opendir({AT_FDCWD, 0}, path), -1, path); }

dirhandle opensubdir(dirhandle handle, const char *name)
{
    return store(check::opendir(table[handle].at, name), handle, name);
}

void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode)
{
    const char *p[slots + 2];
    const check::dir at = table[handle].at;
    // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
    check::checkdir(at, name, check::opendir(at, name), {p, pieces(handle, nullptr, name, p)}, uid,
                    gid, mode);
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    const char *p[slots + 2];
    check::checkfile(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, uid, gid, mode, check::nextsum());
}

// The source's name does not matter here: its bytes are in the recorded digest.
void copyfile(dirhandle handle, const char *subdir, const char *name, const char * /*source*/,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    copyfile(handle, subdir, name, uid, gid, mode);
}

void makelink(dirhandle handle, const char *subdir, const char *name, const char *target)
{
    const char *p[slots + 2];
    check::checklink(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, target);
}

void linkfile(dirhandle handle, const char *subdir, const char *name, dirhandle handle2,
              const char *subdir2, const char *name2, std::int32_t uid, std::int32_t gid,
              std::uint32_t mode)
{
    const char *p[slots + 2];
    check::checkfurther(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, uid, gid, mode, table[handle2].at, subdir2, name2);
}

void owndir(dirhandle handle, const char *subdir, const char *const *names, std::size_t count)
{
    const char *p[slots + 1];
    const check::dir at = table[handle].at;
    // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
    check::checkown(at, subdir, {p, pieces(handle, subdir, nullptr, p)}, names, count);
}

}  // namespace plana
