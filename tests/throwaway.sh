# shellcheck shell=bash
# Sourced by the try tests: a throwaway machine to run a probe in, so that what a broken sandbox
# would let through lands in it and is gone with it.

# throwaway DIR CODE [ARG]...: runs the bash CODE with ARGs as the first process of its own pid,
# mount, uts, ipc, cgroup and network namespaces, over its own overlay of the root (pivoted into,
# its own /proc, a fresh /dev/shm), every other file system of the machine bound as it is. DIR,
# an empty directory of the caller's, holds its layers and is bound at its own path inside, for
# what the probe hands back. The code's standard output and status are the caller's.
throwaway() {
    local dir=$1
    shift
    unshare --mount --propagation private --uts --ipc --cgroup --net --pid --fork --kill-child \
        bash -c "$(declare -f throwaway_inside); throwaway_inside \"\$@\"" throwaway "$dir" "$@"
}

throwaway_inside() {
    local dir=$1 code=$2 t target
    shift 2
    t=$dir/.machine
    if ! { mkdir "$t" && mount -t tmpfs throwaway "$t" && mkdir "$t/lower" "$t/upper" "$t/work" "$t/root" &&
        mount --bind / "$t/lower" &&
        mount -t overlay -o "lowerdir=$t/lower,upperdir=$t/upper,workdir=$t/work" throwaway "$t/root"; }; then
        echo "throwaway: cannot overlay the root" >&2
        return 99
    fi
    while read -r target; do
        target=$(printf '%b' "$target")
        case $target in / | /proc | /proc/* | /dev/shm | "$dir" | "$dir"/*) continue ;; esac
        if [ -d "$t/root$target" ]; then mount --bind "$target" "$t/root$target" 2>/dev/null || true; fi
    done < <(findmnt -rn -o TARGET)
    mkdir -p "$t/root$dir" "$t/root/.throwaway"
    if ! { mount --bind "$dir" "$t/root$dir" && mount -t tmpfs -o mode=1777 throwaway-shm "$t/root/dev/shm" &&
        cd "$t/root" && pivot_root . .throwaway && cd / && mount -t proc proc /proc &&
        umount -l /.throwaway && hostname throwaway; }; then
        echo "throwaway: cannot pivot into its root" >&2
        return 99
    fi
    bash -c "$code" throwaway "$@"
}
