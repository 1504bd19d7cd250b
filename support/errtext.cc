/*
 * Maps an error number to a fixed English text by a linear search of one constant table. The
 * platform's values for sixteen common errors are also published as fields of errconst, and the
 * table rows for those errors point at the fields, while the other rows hold their number
 * directly. errtext treats both kinds alike and gives the text of the first row that matches, so
 * the order of rows matters wherever two symbols share a number.
 */
#include "support/errtext.h"

#include <cerrno>

// The extern declaration in the header gives this const object external linkage; without it a
// const at namespace scope would be private to one translation unit. Designated initializers must
// follow the order of the fields in errconsts, so a new field goes at the same place in both. That
// order has no effect on lookups, which follow errrows.
const errconsts errconst = {
    .eintr = EINTR,
    .enomem = ENOMEM,
    .enoent = ENOENT,
    .etxtbsy = ETXTBSY,
    .eio = EIO,
    .eexist = EEXIST,
    .etimedout = ETIMEDOUT,
    .einprogress = EINPROGRESS,
    .ewouldblock = EWOULDBLOCK,
    .eagain = EAGAIN,
    .epipe = EPIPE,
    .eperm = EPERM,
    .eacces = EACCES,
    .enxio = ENXIO,
    .eproto = EPROTO,
    .eisdir = EISDIR,
};

namespace {

// A row's number is either an errconst variable, read at each lookup, or the platform's symbol.
struct errrow {
    // Null marks a row that compares with code instead. The rows store the address of a field in
    // errconst, which is a constant expression because errconst has static storage.
    const std::int32_t *var;
    // Compared only when var is null; a row built from a pointer leaves it 0, and that 0 must not
    // be taken for the row's number.
    std::int32_t code;
    // A string literal in each row, so it lives as long as the program and errtext can hand it out
    // without a copy.
    const char *text;

    // Picked for rows written with &errconst.
    constexpr errrow(const std::int32_t *v, const char *t) : var(v), code(0), text(t) {}
    // Picked for rows written with a plain symbol. The literal 0 of the first row also lands here,
    // since int is an exact match while a null pointer would need a conversion.
    constexpr errrow(std::int32_t c, const char *t) : var(nullptr), code(c), text(t) {}
};

// First match wins: EAGAIN comes before EWOULDBLOCK, so where both are one number
// the text is "temporary failure".
// clang-format off
constexpr errrow errrows[] = {
    {0,                      "no error"},
    {&errconst.eintr,        "interrupted system call"},
    {&errconst.enomem,       "out of memory"},
    {&errconst.enoent,       "file does not exist"},
    {&errconst.etxtbsy,      "text busy"},
    {&errconst.eio,          "input/output error"},
    {&errconst.eexist,       "file already exists"},
    {&errconst.etimedout,    "timed out"},
    {&errconst.einprogress,  "operation in progress"},
    {&errconst.eagain,       "temporary failure"},
    {&errconst.ewouldblock,  "input/output would block"},
    {&errconst.epipe,        "broken pipe"},
    {&errconst.eperm,        "permission denied"},
    {&errconst.eacces,       "access denied"},
    {&errconst.enxio,        "device not configured"},
    {&errconst.eproto,       "protocol error"},
    {&errconst.eisdir,       "is a directory"},
    {ESRCH,                  "no such process"},
    {E2BIG,                  "argument list too long"},
    {ENOEXEC,                "exec format error"},
    {EBADF,                  "file descriptor not open"},
    {ECHILD,                 "no child processes"},
    {EDEADLK,                "operation would cause deadlock"},
    {EFAULT,                 "bad address"},
    {ENOTBLK,                "not a block device"},
    {EBUSY,                  "device busy"},
    {EXDEV,                  "cross-device link"},
    {ENODEV,                 "device does not support operation"},
    {ENOTDIR,                "not a directory"},
    {EINVAL,                 "invalid argument"},
    {ENFILE,                 "system cannot open more files"},
    {EMFILE,                 "process cannot open more files"},
    {ENOTTY,                 "not a tty"},
    {EFBIG,                  "file too big"},
    {ENOSPC,                 "out of disk space"},
    {ESPIPE,                 "unseekable descriptor"},
    {EROFS,                  "read-only file system"},
    {EMLINK,                 "too many links"},
    {EDOM,                   "input out of range"},
    {ERANGE,                 "output out of range"},
    {EALREADY,               "operation already in progress"},
    {ENOTSOCK,               "not a socket"},
    {EDESTADDRREQ,           "destination address required"},
    {EMSGSIZE,               "message too long"},
    {EPROTOTYPE,             "incorrect protocol type"},
    {ENOPROTOOPT,            "protocol not available"},
    {EPROTONOSUPPORT,        "protocol not supported"},
    {ESOCKTNOSUPPORT,        "socket type not supported"},
    {EOPNOTSUPP,             "operation not supported"},
    {EPFNOSUPPORT,           "protocol family not supported"},
    {EAFNOSUPPORT,           "address family not supported"},
    {EADDRINUSE,             "address already used"},
    {EADDRNOTAVAIL,          "address not available"},
    {ENETDOWN,               "network down"},
    {ENETUNREACH,            "network unreachable"},
    {ENETRESET,              "network reset"},
    {ECONNABORTED,           "connection aborted"},
    {ECONNRESET,             "connection reset"},
    {ENOBUFS,                "out of buffer space"},
    {EISCONN,                "already connected"},
    {ENOTCONN,               "not connected"},
    {ESHUTDOWN,              "socket shut down"},
    {ETOOMANYREFS,           "too many references"},
    {ECONNREFUSED,           "connection refused"},
    {ELOOP,                  "symbolic link loop"},
    {ENAMETOOLONG,           "file name too long"},
    {EHOSTDOWN,              "host down"},
    {EHOSTUNREACH,           "host unreachable"},
    {ENOTEMPTY,              "directory not empty"},
    {EUSERS,                 "too many users"},
    {EDQUOT,                 "disk quota exceeded"},
    {ESTALE,                 "stale NFS file handle"},
    {EREMOTE,                "too many levels of remote in path"},
    {ENOLCK,                 "no locks available"},
    {ENOSYS,                 "system call not available"},
    {ENOSTR,                 "not a stream device"},
    {ETIME,                  "timer expired"},
    {ENOSR,                  "out of stream resources"},
    {ENOMSG,                 "no message of desired type"},
    {EBADMSG,                "bad message type"},
    {EIDRM,                  "identifier removed"},
    {ENONET,                 "machine not on network"},
    {ENOLINK,                "link severed"},
    {EADV,                   "advertise error"},
    {ESRMNT,                 "srmount error"},
    {ECOMM,                  "communication error"},
    {EMULTIHOP,              "multihop attempted"},
    {EREMCHG,                "remote address changed"},
};
// clang-format on

static_assert(sizeof errrows / sizeof errrows[0] == 88);

}  // namespace

// The result points to static text that the caller must not free. Codes are compared as they come,
// with no change of sign: 4 finds the EINTR row where EINTR is 4, but -4 finds none. Zero has a
// row of its own and so is not unknown.
const char *errtext(std::int32_t code)
{
    // Rows are tried from the top, and a number without a row costs a pass over all 88. The order
    // of the table is therefore part of the result and the rows cannot be sorted freely.
    for (const errrow &row : errrows)
        // cppcheck-suppress useStlAlgorithm ; the lookup is a plain loop over the table
        if (code == (row.var != nullptr ? *row.var : row.code))
            return row.text;
    // Reached only when no row matched, so callers can print the result without a null check.
    return "unknown error";
}
