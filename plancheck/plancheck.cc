// plancheck's side of the directory-handle operations: each checks what
// installer would have put in place, in the plan's order. A handle is a slot
// of the table below: the directory, open or with the error that kept it
// closed, and how the listings name it.
#include <fcntl.h>

#include "plana/plana.h"
#include "plancheck/check.h"

namespace {

constexpr plana::dirhandle slots = 16;  // as many as plangen lets a plan register

struct slot {
    check::dir at;
    plana::dirhandle parent;  // -1 for an opendir
    const char *name;         // the path of an opendir, the name of an opensubdir
};

slot table[slots];
plana::dirhandle used;

plana::dirhandle store(check::dir at, plana::dirhandle parent, const char *name)
{
    table[used] = {at, parent, name};
    return used++;
}

// The pieces of the path of handle, then subdir and name (each may be null).
std::size_t pieces(plana::dirhandle handle, const char *subdir, const char *name, const char **out)
{
    std::size_t n = 0;
    const char *chain[slots];
    for (plana::dirhandle h = handle; h != -1; h = table[h].parent)
        chain[n++] = table[h].name;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = chain[n - 1 - i];
    if (subdir != nullptr)
        out[n++] = subdir;
    if (name != nullptr)
        out[n++] = name;
    return n;
}

}  // namespace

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
    check::checkown(at, subdir, {p, pieces(handle, subdir, nullptr, p)}, names, count);
}

}  // namespace plana
