/*
 * Checks errtext against a second, hand-written list of symbols and texts, so that a changed or
 * dropped row in the library's table shows up as a difference. The first test walks that list; the
 * others cover what a list of matches cannot: which of two rows with one number wins, what numbers
 * without a row give, and that a lookup does not disturb errno.
 */
#include "support/errtext.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

namespace {

// One expected pairing; a row added to the library's table needs one here too, or its text goes
// unchecked.
struct textcase {
    // Used only in the failure message, where the bare number would not tell which row broke.
    const char *symbol;
    // Taken from the platform's header rather than from errconst, so a wrong field in errconst
    // fails the test instead of agreeing with itself.
    std::int32_t code;
    // Compared by content, not by address.
    const char *text;
};

// Every row but EWOULDBLOCK, which shares its number with EAGAIN here.
constexpr textcase rows[] = {
    {"0", 0, "no error"},
    {"EINTR", EINTR, "interrupted system call"},
    {"ENOMEM", ENOMEM, "out of memory"},
    {"ENOENT", ENOENT, "file does not exist"},
    {"ETXTBSY", ETXTBSY, "text busy"},
    {"EIO", EIO, "input/output error"},
    {"EEXIST", EEXIST, "file already exists"},
    {"ETIMEDOUT", ETIMEDOUT, "timed out"},
    {"EINPROGRESS", EINPROGRESS, "operation in progress"},
    {"EAGAIN", EAGAIN, "temporary failure"},
    {"EPIPE", EPIPE, "broken pipe"},
    {"EPERM", EPERM, "permission denied"},
    {"EACCES", EACCES, "access denied"},
    {"ENXIO", ENXIO, "device not configured"},
    {"EPROTO", EPROTO, "protocol error"},
    {"EISDIR", EISDIR, "is a directory"},
    {"ESRCH", ESRCH, "no such process"},
    {"E2BIG", E2BIG, "argument list too long"},
    {"ENOEXEC", ENOEXEC, "exec format error"},
    {"EBADF", EBADF, "file descriptor not open"},
    {"ECHILD", ECHILD, "no child processes"},
    {"EDEADLK", EDEADLK, "operation would cause deadlock"},
    {"EFAULT", EFAULT, "bad address"},
    {"ENOTBLK", ENOTBLK, "not a block device"},
    {"EBUSY", EBUSY, "device busy"},
    {"EXDEV", EXDEV, "cross-device link"},
    {"ENODEV", ENODEV, "device does not support operation"},
    {"ENOTDIR", ENOTDIR, "not a directory"},
    {"EINVAL", EINVAL, "invalid argument"},
    {"ENFILE", ENFILE, "system cannot open more files"},
    {"EMFILE", EMFILE, "process cannot open more files"},
    {"ENOTTY", ENOTTY, "not a tty"},
    {"EFBIG", EFBIG, "file too big"},
    {"ENOSPC", ENOSPC, "out of disk space"},
    {"ESPIPE", ESPIPE, "unseekable descriptor"},
    {"EROFS", EROFS, "read-only file system"},
    {"EMLINK", EMLINK, "too many links"},
    {"EDOM", EDOM, "input out of range"},
    {"ERANGE", ERANGE, "output out of range"},
    {"EALREADY", EALREADY, "operation already in progress"},
    {"ENOTSOCK", ENOTSOCK, "not a socket"},
    {"EDESTADDRREQ", EDESTADDRREQ, "destination address required"},
    {"EMSGSIZE", EMSGSIZE, "message too long"},
    {"EPROTOTYPE", EPROTOTYPE, "incorrect protocol type"},
    {"ENOPROTOOPT", ENOPROTOOPT, "protocol not available"},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT, "protocol not supported"},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, "socket type not supported"},
    {"EOPNOTSUPP", EOPNOTSUPP, "operation not supported"},
    {"EPFNOSUPPORT", EPFNOSUPPORT, "protocol family not supported"},
    {"EAFNOSUPPORT", EAFNOSUPPORT, "address family not supported"},
    {"EADDRINUSE", EADDRINUSE, "address already used"},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, "address not available"},
    {"ENETDOWN", ENETDOWN, "network down"},
    {"ENETUNREACH", ENETUNREACH, "network unreachable"},
    {"ENETRESET", ENETRESET, "network reset"},
    {"ECONNABORTED", ECONNABORTED, "connection aborted"},
    {"ECONNRESET", ECONNRESET, "connection reset"},
    {"ENOBUFS", ENOBUFS, "out of buffer space"},
    {"EISCONN", EISCONN, "already connected"},
    {"ENOTCONN", ENOTCONN, "not connected"},
    {"ESHUTDOWN", ESHUTDOWN, "socket shut down"},
    {"ETOOMANYREFS", ETOOMANYREFS, "too many references"},
    {"ECONNREFUSED", ECONNREFUSED, "connection refused"},
    {"ELOOP", ELOOP, "symbolic link loop"},
    {"ENAMETOOLONG", ENAMETOOLONG, "file name too long"},
    {"EHOSTDOWN", EHOSTDOWN, "host down"},
    {"EHOSTUNREACH", EHOSTUNREACH, "host unreachable"},
    {"ENOTEMPTY", ENOTEMPTY, "directory not empty"},
    {"EUSERS", EUSERS, "too many users"},
    {"EDQUOT", EDQUOT, "disk quota exceeded"},
    {"ESTALE", ESTALE, "stale NFS file handle"},
    {"EREMOTE", EREMOTE, "too many levels of remote in path"},
    {"ENOLCK", ENOLCK, "no locks available"},
    {"ENOSYS", ENOSYS, "system call not available"},
    {"ENOSTR", ENOSTR, "not a stream device"},
    {"ETIME", ETIME, "timer expired"},
    {"ENOSR", ENOSR, "out of stream resources"},
    {"ENOMSG", ENOMSG, "no message of desired type"},
    {"EBADMSG", EBADMSG, "bad message type"},
    {"EIDRM", EIDRM, "identifier removed"},
    {"ENONET", ENONET, "machine not on network"},
    {"ENOLINK", ENOLINK, "link severed"},
    {"EADV", EADV, "advertise error"},
    {"ESRMNT", ESRMNT, "srmount error"},
    {"ECOMM", ECOMM, "communication error"},
    {"EMULTIHOP", EMULTIHOP, "multihop attempted"},
    {"EREMCHG", EREMCHG, "remote address changed"},
};

// Goes through rows in order and reports each mismatch without stopping, so one run names every
// wrong text.
TEST(errtext, every_row_gives_its_text)
{
    for (const textcase &row : rows)
        EXPECT_STREQ(errtext(row.code), row.text) << row.symbol << " = " << row.code;
}

// Pins the order of the EAGAIN and EWOULDBLOCK rows, which decides the text when both have one
// number.
TEST(errtext, eagain_row_answers_before_ewouldblock)
{
    // Stops the test at once where the two numbers differ, because the checks below hold only when
    // they are equal.
    ASSERT_EQ(EAGAIN, EWOULDBLOCK);
    // The literal ties the test to platforms where EAGAIN is 11.
    EXPECT_STREQ(errtext(11), "temporary failure");
    EXPECT_STREQ(errtext(EWOULDBLOCK), "temporary failure");
    // Tries 501 codes, negative ones included, to show that the text of the shadowed row does not
    // come out for a neighbouring number either.
    for (std::int32_t code = -200; code <= 300; ++code)
        EXPECT_STRNE(errtext(code), "input/output would block") << code;
}

// Covers gaps between known numbers, values beyond them and both ends of the 32-bit range.
TEST(errtext, numbers_without_a_row_are_unknown)
{
    // The negatives show that the sign counts: 11 has a text in the test above, while -11 must
    // have none.
    const std::int32_t codes[] = {41, 75, 84, 117, 123, 124, 4096, INT_MAX, -1, -4, -11, INT_MIN};
    for (std::int32_t code : codes)
        EXPECT_STREQ(errtext(code), "unknown error") << code;
}

// Callers may look up a text and still need errno afterwards.
TEST(errtext, leaves_errno_alone)
{
    // Reaches the first row, a row read through errconst, the last row and two codes that match
    // nothing, so both early and full passes are tried.
    const std::int32_t codes[] = {0, EINTR, EREMCHG, 41, -1};
    for (std::int32_t code : codes) {
        // Set again in each round, so that a change made by one lookup cannot carry over and blame
        // the next code.
        errno = 12345;
        // The result is dropped on purpose; only the effect on errno is of interest.
        errtext(code);
        EXPECT_EQ(errno, 12345) << code;
    }
}

}  // namespace
