// Linked into every program of a coverage build (COVERAGE=ON) in place of _exit: install and
// the test drivers end by _exit, which skips the exit handler that writes the profile.
extern "C" int __llvm_profile_write_file();
extern "C" [[noreturn]] void __real__exit(int status);

extern "C" [[noreturn]] void __wrap__exit(int status)
{
    __llvm_profile_write_file();
    __real__exit(status);
}
