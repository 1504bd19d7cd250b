# shellcheck shell=bash
# Sourced by the scripts in scripts/: makes sure the tools they need are here.
# When one is missing it installs the packages with apt-get as root on Debian, or names them and fails.

# What the build and scripts/demo need on a minimal Debian root: a command (or the absolute path of
# a file) that only the package brings, then the package. cmake finds no compiler without make, and
# the configuration wants GoogleTest; the demo runs in a mount namespace of its own.
prereq_build_table=(
    cmake                      cmake
    make                       make
    ninja                      ninja-build
    g++                        g++
    /usr/include/gtest/gtest.h libgtest-dev
    /usr/include/openssl/evp.h libssl-dev
    unshare                    util-linux
    mount                      mount
)

# What the README's commands need besides, for scripts/test: the tools the tests call.
prereq_table=(
    "${prereq_build_table[@]}"
    strace                     strace
    setpriv                    util-linux
    flock                      util-linux
    mandoc                     mandoc
    groff                      groff-base
    col                        bsdextrautils
    dpkg-deb                   dpkg
    lintian                    lintian
    dpkg-scanpackages          dpkg-dev
    dpkg-architecture          dpkg-dev
    fakeroot                   fakeroot
    dh_makeshlibs              debhelper
    dh_python3                 dh-python
    debconf-set-selections     debconf
    apt-ftparchive             apt-utils
    gpg                        gpg
    gpg-agent                  gpg-agent
    gpgv                       gpgv
    nsenter                    util-linux
    losetup                    mount
    mkfs.ext4                  e2fsprogs
    e2fsck                     e2fsprogs
    mkfs.xfs                   xfsprogs
    xfs_repair                 xfsprogs
    /usr/sbin/nginx            nginx
    apt-get                    apt
    mtree                      mtree-netbsd
    git                        git
    curl                       curl
    prometheus-node-exporter   prometheus-node-exporter
    systemd-analyze            systemd
    man                        man-db
    bwrap                      bubblewrap
)

# Whether what a row of the table looks for is here.
prereq_present() {
    case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
    esac
}

# prereqs_of WHAT...: what the rows of the table that look for WHAT need.
prereqs_of() {
    local missing=() i
    for ((i = 0; i < ${#prereq_table[@]}; i += 2)); do
        [[ " $* " == *" ${prereq_table[i]} "* ]] || continue
        prereq_present "${prereq_table[i]}" || missing+=("${prereq_table[i + 1]}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    # shellcheck disable=SC2207
    missing=($(printf '%s\n' "${missing[@]}" | sort -u))
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing: ${missing[*]}" >&2
        if ! DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
            ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
            echo "could not install: ${missing[*]}" >&2
            exit 1
        fi
    else
        echo "missing packages: ${missing[*]} (install them, or run this as root on Debian)" >&2
        exit 1
    fi
}

# prereqs_rows TABLE: what every row of the table named TABLE needs.
prereqs_rows() {
    local -n rows=$1
    local what=() i
    for ((i = 0; i < ${#rows[@]}; i += 2)); do what+=("${rows[i]}"); done
    prereqs_of "${what[@]}"
}

# What every row of the table needs: the build, the demo and the tests.
prereqs() { prereqs_rows prereq_table; }

# What the build and the demo need alone.
prereqs_build() { prereqs_rows prereq_build_table; }

# build [TARGET...]: configures and builds with the default preset into build/, everything or the
# targets named, a line for each stage and then the build's own progress; CI=true turns warnings
# into errors.
build() {
    local werror=OFF
    [ "${CI:-}" = true ] && werror=ON
    echo "configuring the default preset in build/"
    cmake --preset default -DWARNINGS_AS_ERRORS="$werror" >/dev/null || return 1
    echo "building ${*:-everything}"
    cmake --build --preset default ${1:+--target "$@"}
}
