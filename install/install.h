// install: the home installer's state and operations, and plan B.
// Every operation returns only on success; a failure ends the process
// through errexit with status 111.
#pragma once

#include <cstdint>

#include "support/iobuf.h"

extern char homedir[];
extern std::int32_t sourcefd;
extern iobuf instream;
extern iobuf outstream;

std::int32_t openread(const char *path);
std::int32_t opentrunc(const char *path);

void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode);
void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode);
void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode);
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t len,
              std::int32_t uid, std::int32_t gid, std::int32_t mode);

void runplan();
