#!/usr/bin/env bash
# Provides what the native build needs on Debian: the C++ tool chain, CMake,
# pkg-config, and Botan 3 (for the lattice-based signature engine). A build
# without the engine (CORVANE_WITH_ENGINE=OFF) needs no Botan: none is looked
# for, fetched or built then.
#
# Botan 3 is taken from, in this order:
#   1. a botan-3 that pkg-config already finds (this script's cache included);
#   2. the distribution's libbotan-3-dev, where apt has a candidate for it;
#   3. Debian's botan3 source package, fetched with `apt-get source` from the
#      release that carries it through a private apt configuration (own sources
#      list, lists and cache; the system's apt sources and lists stay as they
#      are), built as a minimized static library with -fPIC and installed into
#      a cache outside the clone, reused on later runs. The cache keeps one
#      install per module set and configuration ($CORVANE_DEPS_CACHE/
#      botan-static-<key>/botan-<version>, <key> a digest of both, written out
#      in build-config beside it), so a changed module set builds anew and
#      leaves the installs made for other sets in place.
#
# Usage:
#   bash scripts/install-deps.sh                    install what is missing; prints
#                                                   the PKG_CONFIG_PATH entry to use
#   bash scripts/install-deps.sh --pkg-config-path  only print that entry (an empty
#                                                   line when pkg-config's own path
#                                                   finds Botan or nothing is there);
#                                                   installs nothing, calls no apt
#
# Settings (environment):
#   CORVANE_WITH_ENGINE   ON (default) or OFF, as for the build: OFF skips Botan
#   CORVANE_DEPS_CACHE    cache folder (default: $HOME/.cache/corvane-deps)
#   CORVANE_BOTAN_SUITE   Debian release whose botan3 source is built (default: trixie)
#   CORVANE_DEBIAN_MIRROR Debian mirror URL (default: read from the apt sources)
#   CORVANE_BUILD_JOBS    parallel jobs for the Botan build (default: nproc)
#
# Only the path entry goes to stdout; progress and errors go to stderr. When the
# cache is used, "$CORVANE_DEPS_CACHE/env" holds the matching `export` line.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

BASE_PACKAGES=(build-essential g++ make cmake pkg-config git)
# What fetching and building the botan3 source package needs on top of them.
BOTAN_BUILD_PACKAGES=(python3 dpkg-dev xz-utils debian-archive-keyring)
BOTAN_SOURCE_PACKAGE=botan3
# Keccak's permutation in its BMI2 form is chosen at run time through cpuid,
# only where the processor has BMI2: the library stays portable.
BOTAN_MODULES=cpuid,dilithium,keccak_perm_bmi2,sha3,shake,system_rng
BOTAN_CONFIGURE_FLAGS=(--minimized-build --disable-shared-library --build-targets=static --extra-cxxflags=-fPIC)
ARCHIVE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

log() { printf 'install-deps: %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

if [[ -n ${CORVANE_DEPS_CACHE:-} ]]; then
    CACHE=$CORVANE_DEPS_CACHE
elif [[ -n ${HOME:-} ]]; then
    CACHE=$HOME/.cache/corvane-deps
else
    die "neither CORVANE_DEPS_CACHE nor HOME is set; set CORVANE_DEPS_CACHE to a cache folder"
fi
BOTAN_SUITE=${CORVANE_BOTAN_SUITE:-trixie}

# What an install in the cache was built with; its digest names the install's
# folder.
botan_build_config() {
    printf 'modules=%s\nconfigure=%s\n' \
        "$(tr ',' '\n' <<<"$BOTAN_MODULES" | sort | paste -sd, -)" "${BOTAN_CONFIGURE_FLAGS[*]}"
}
BOTAN_CACHE_DIR=$CACHE/botan-static-$(botan_build_config | sha256sum | cut -c 1-12)

is_root() { [[ $(id -u) -eq 0 ]]; }

# ON or OFF: whether the build is to have the engine, with the build's reading
# of CORVANE_WITH_ENGINE (unset: ON; CMake's spellings of true and false).
engine_setting() {
    if [[ ! -v CORVANE_WITH_ENGINE ]]; then
        echo ON
        return 0
    fi
    case ${CORVANE_WITH_ENGINE^^} in
        1 | ON | YES | TRUE | Y) echo ON ;;
        "" | 0 | OFF | NO | FALSE | N) echo OFF ;;
        *) die "CORVANE_WITH_ENGINE is '$CORVANE_WITH_ENGINE'; set it to ON or OFF" ;;
    esac
}

# ---------------------------------------------------------------- pkg-config

# The pkgconfig directory of the newest complete Botan install in the cache
# made with this module set, or nothing. A botan-3.pc only appears once its
# install has finished.
cached_pc_dir() {
    local pcs
    shopt -s nullglob
    pcs=("$BOTAN_CACHE_DIR"/botan-3.*/lib/pkgconfig/botan-3.pc)
    shopt -u nullglob
    if ((${#pcs[@]})); then
        printf '%s\n' "${pcs[@]%/botan-3.pc}" | sort -V | tail -n 1
    fi
}

# PKG_CONFIG_PATH with the cache's entry in front (the static cache build
# wins). Entries of the caller's PKG_CONFIG_PATH inside the cache are left out:
# they name installs of another module set (an older env file's line).
search_path() {
    local dir entry rest=() IFS=:
    dir=$(cached_pc_dir)
    for entry in ${PKG_CONFIG_PATH:-}; do
        [[ -n $entry && $entry != "$CACHE"/* ]] && rest+=("$entry")
    done
    [[ -n $dir ]] && rest=("$dir" "${rest[@]}")
    printf '%s\n' "${rest[*]}"
}

botan_found() {
    command -v pkg-config >/dev/null 2>&1 &&
        PKG_CONFIG_PATH=$(search_path) pkg-config --exists botan-3
}

# The directory to put into PKG_CONFIG_PATH for the build: the one holding the
# botan-3.pc that pkg-config resolves, or nothing when pkg-config's built-in
# search path already finds it (or Botan is not there at all).
pkg_config_entry() {
    local dir="" search default
    if botan_found; then
        search=$(search_path)
        dir=$(PKG_CONFIG_PATH=$search pkg-config --variable=pcfiledir botan-3)
        default=$(pkg-config --variable=pc_path pkg-config 2>/dev/null || true)
        case ":$default:" in
            *":$dir:"*) dir="" ;;
        esac
    fi
    printf '%s\n' "$dir"
}

# ---------------------------------------------------------------- apt

APT_UPDATED=0
apt_update_once() {
    if ((APT_UPDATED == 0)); then
        log "apt-get update"
        apt-get -q update >&2
        APT_UPDATED=1
    fi
}

package_installed() {
    [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# Installs those of the given packages that are not installed yet.
ensure_packages() {
    local pkg missing=()
    command -v dpkg-query >/dev/null 2>&1 ||
        die "dpkg-query not found: this script supports Debian (12 bookworm, 13 trixie)"
    for pkg in "$@"; do
        package_installed "$pkg" || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    if ! is_root; then
        die "missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}"
    fi
    apt_update_once
    log "apt-get install ${missing[*]}"
    apt-get -q install -y --no-install-recommends "${missing[@]}" >&2
}

# True when apt has binary package lists (they may be old; that is fine here).
system_lists_present() {
    local lists
    lists=$(apt-config shell lists Dir::State::Lists/d 2>/dev/null | sed -n "s/^lists='\(.*\)'$/\1/p")
    compgen -G "${lists:-/var/lib/apt/lists/}*_Packages*" >/dev/null
}

# The candidate version apt offers for a binary package, or nothing.
apt_candidate() {
    local candidate
    candidate=$(LC_ALL=C apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && !seen++ { print $2 }')
    [[ -n $candidate && $candidate != "(none)" ]] && printf '%s\n' "$candidate"
    return 0
}

# The Debian mirror this machine's apt uses: the URI of a "deb"/"deb-src" entry
# for the installed release's own suite, else any URI ending in /debian.
debian_mirror() {
    if [[ -n ${CORVANE_DEBIAN_MIRROR:-} ]]; then
        printf '%s\n' "${CORVANE_DEBIAN_MIRROR%/}"
        return 0
    fi
    local codename="" lists=() parts=() f
    if [[ -r /etc/os-release ]]; then
        # shellcheck source=/dev/null
        codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
    fi
    [[ -f /etc/apt/sources.list ]] && lists+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list; do [[ -f $f ]] && lists+=("$f"); done
    for f in /etc/apt/sources.list.d/*.sources; do [[ -f $f ]] && parts+=("$f"); done
    {
        # One-line format: deb [options] URI suite component...
        if ((${#lists[@]})); then
            awk -v codename="$codename" '
                { sub(/#.*/, ""); gsub(/\[[^]]*\]/, " ") }
                ($1 == "deb" || $1 == "deb-src") && NF >= 3 {
                    uri = $2; sub(/\/+$/, "", uri)
                    if ($3 == codename) print 1, uri
                    else if (uri ~ /\/debian$/) print 2, uri
                }' "${lists[@]}"
        fi
        # deb822 format: stanzas of "Field: value" lines separated by blank lines.
        if ((${#parts[@]})); then
            awk -v codename="$codename" '
                function flush(   nu, us, ns, ss, i, j, own, uri) {
                    if (types ~ /(^| )deb(-src)?( |$)/ && enabled !~ /^(no|false)$/) {
                        nu = split(uris, us, " "); ns = split(suites, ss, " ")
                        own = 0
                        for (j = 1; j <= ns; j++) if (ss[j] == codename) own = 1
                        for (i = 1; i <= nu; i++) {
                            uri = us[i]; sub(/\/+$/, "", uri)
                            if (own) print 1, uri
                            else if (uri ~ /\/debian$/) print 2, uri
                        }
                    }
                    types = uris = suites = enabled = field = ""
                }
                FNR == 1 { flush() }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ {
                    if (field == "types") types = types " " $0
                    else if (field == "uris") uris = uris " " $0
                    else if (field == "suites") suites = suites " " $0
                    next
                }
                {
                    i = index($0, ":"); if (i == 0) next
                    field = tolower(substr($0, 1, i - 1))
                    value = substr($0, i + 1); gsub(/[ \t]+/, " ", value)
                    if (field == "types") types = value
                    else if (field == "uris") uris = value
                    else if (field == "suites") suites = value
                    else if (field == "enabled") enabled = tolower(value)
                    gsub(/ /, "", enabled)
                }
                END { flush() }' "${parts[@]}"
        fi
    } | sort -s -n -k 1,1 | awk 'NR == 1 { print $2 }'
}

# ---------------------------------------------------------------- Botan from source

SCRATCH=""
cleanup() {
    if [[ -n $SCRATCH ]]; then
        rm -rf -- "$SCRATCH"
    fi
}
trap cleanup EXIT

# apt options that keep every index and cache file in $SCRATCH.
private_apt_options() {
    printf '%s\n' \
        -o "Dir::Etc::SourceList=$SCRATCH/sources.list" \
        -o "Dir::Etc::SourceParts=/nonexistent" \
        -o "Dir::State::Lists=$SCRATCH/lists" \
        -o "Dir::Cache=$SCRATCH/cache" \
        -o "Dir::Cache::pkgcache=" \
        -o "Dir::Cache::srcpkgcache="
}

# Updates the private source index; true when the botan3 source is then known.
private_apt_update() {
    local -a opts
    mapfile -t opts < <(private_apt_options)
    local out status=0
    out=$(LC_ALL=C apt-get "${opts[@]}" -q update 2>&1) || status=$?
    printf '%s\n' "$out" >"$SCRATCH/update.log"
    ((status == 0)) && LC_ALL=C apt-cache "${opts[@]}" showsrc --only-source "$BOTAN_SOURCE_PACKAGE" 2>/dev/null | grep '^Version:' >/dev/null
}

build_botan() {
    ensure_packages "${BASE_PACKAGES[@]}" "${BOTAN_BUILD_PACKAGES[@]}"

    local mirror
    mirror=$(debian_mirror)
    [[ -n $mirror ]] ||
        die "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d; set CORVANE_DEBIAN_MIRROR"

    SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/corvane-botan-apt.XXXXXX")
    chmod 755 "$SCRATCH"
    mkdir -p "$SCRATCH/lists/partial" "$SCRATCH/cache/archives/partial" "$SCRATCH/download"
    # apt downloads as its unprivileged user when it can write the target folder.
    if is_root && id _apt >/dev/null 2>&1; then
        chown _apt "$SCRATCH/download"
    fi
    printf 'deb-src [signed-by=%s] %s %s main\n' "$ARCHIVE_KEYRING" "$mirror" "$BOTAN_SUITE" >"$SCRATCH/sources.list"
    local -a opts
    mapfile -t opts < <(private_apt_options)

    log "fetching the $BOTAN_SOURCE_PACKAGE source index of Debian $BOTAN_SUITE from $mirror"
    if ! private_apt_update; then
        if ! grep -Eq 'NO_PUBKEY|EXPKEYSIG|KEYEXPIRED|not signed|signatures were invalid' "$SCRATCH/update.log"; then
            cat "$SCRATCH/update.log" >&2
            die "could not read the $BOTAN_SOURCE_PACKAGE source package of Debian $BOTAN_SUITE from $mirror"
        fi
        # A keyring older than the release's signing keys: take the current
        # debian-archive-keyring from the machine's own (signed) sources, retry.
        is_root ||
            die "$ARCHIVE_KEYRING cannot verify Debian $BOTAN_SUITE; upgrade it with: sudo apt-get install debian-archive-keyring"
        log "$ARCHIVE_KEYRING cannot verify Debian $BOTAN_SUITE; upgrading debian-archive-keyring"
        apt_update_once
        apt-get -q install -y --only-upgrade debian-archive-keyring >&2
        if ! private_apt_update; then
            cat "$SCRATCH/update.log" >&2
            die "the Debian $BOTAN_SUITE archive signature cannot be verified with $ARCHIVE_KEYRING"
        fi
    fi

    local version upstream prefix
    version=$(LC_ALL=C apt-cache "${opts[@]}" showsrc --only-source "$BOTAN_SOURCE_PACKAGE" |
        awk '$1 == "Version:" { print $2 }' | sort -V | tail -n 1)
    upstream=${version#*:}
    upstream=${upstream%%[+~-]*}
    [[ $upstream =~ ^3\.[0-9]+\.[0-9]+$ ]] ||
        die "unexpected $BOTAN_SOURCE_PACKAGE version '$version' in Debian $BOTAN_SUITE"
    prefix=$BOTAN_CACHE_DIR/botan-$upstream

    mkdir -p "$BOTAN_CACHE_DIR"
    botan_build_config >"$BOTAN_CACHE_DIR/build-config"
    # One build at a time per cache; whoever waited may find the work done.
    exec 9>"$CACHE/.lock"
    flock 9
    if [[ -f $prefix/lib/pkgconfig/botan-3.pc ]]; then
        return 0
    fi
    rm -rf -- "$CACHE"/build.*

    log "downloading $BOTAN_SOURCE_PACKAGE $version"
    (cd "$SCRATCH/download" && apt-get "${opts[@]}" -qq --download-only source "$BOTAN_SOURCE_PACKAGE=$version" >&2)

    local build jobs start
    build=$(mktemp -d "$CACHE/build.XXXXXX")
    # apt checked every downloaded file against the signed source index;
    # dpkg-source checks the tarballs against the .dsc while unpacking. Its
    # attempt to check the uploader's signature on the .dsc needs the Debian
    # developer keyring, which is not installed: its output goes to the log.
    if ! dpkg-source -x "$SCRATCH/download/${BOTAN_SOURCE_PACKAGE}_${version#*:}.dsc" "$build/src" \
        >"$build/unpack.log" 2>&1; then
        cat "$build/unpack.log" >&2
        die "unpacking the $BOTAN_SOURCE_PACKAGE source package failed"
    fi

    jobs=${CORVANE_BUILD_JOBS:-$(nproc)}
    start=$SECONDS
    log "building Botan $upstream (modules $BOTAN_MODULES, $jobs jobs); log: $build/build.log"
    if ! (
        cd "$build/src"
        python3 ./configure.py "${BOTAN_CONFIGURE_FLAGS[@]}" \
            --enable-modules="$BOTAN_MODULES" \
            --prefix="$prefix"
        make -j"$jobs"
        make install DESTDIR="$build/stage"
    ) >"$build/build.log" 2>&1; then
        tail -n 40 "$build/build.log" >&2
        die "the Botan build failed; full log: $build/build.log"
    fi
    [[ -f $build/stage$prefix/lib/pkgconfig/botan-3.pc ]] ||
        die "the Botan install has no lib/pkgconfig/botan-3.pc; log: $build/build.log"

    # The install becomes visible in one rename, after it is complete.
    rm -rf -- "$prefix"
    mv -- "$build/stage$prefix" "$prefix"
    rm -rf -- "$build"
    log "Botan $upstream installed in $prefix ($((SECONDS - start)) s)"
}

# ---------------------------------------------------------------- main

write_env_file() {
    local dir=$1 line
    # shellcheck disable=SC2016 # expanded when the file is sourced
    line=$(printf 'export PKG_CONFIG_PATH="%s${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"' "$dir")
    if [[ ! -f $CACHE/env || $(<"$CACHE/env") != "$line" ]]; then
        printf '%s\n' "$line" >"$CACHE/env"
    fi
}

main() {
    case ${1:-} in
        "") ;;
        --pkg-config-path)
            pkg_config_entry
            return 0
            ;;
        -h | --help)
            usage
            return 0
            ;;
        *) die "unknown argument '$1' (see --help)" ;;
    esac

    local engine
    engine=$(engine_setting)

    ensure_packages "${BASE_PACKAGES[@]}"

    if [[ $engine == OFF ]]; then
        log "building without the lattice-based signature engine (CORVANE_WITH_ENGINE=$CORVANE_WITH_ENGINE): no Botan needed"
        printf '\n'
        return 0
    fi

    if ! botan_found; then
        local candidate
        candidate=$(apt_candidate libbotan-3-dev)
        if [[ -z $candidate ]] && is_root && ! system_lists_present; then
            # Without package lists (a fresh image) apt knows no candidates.
            apt_update_once
            candidate=$(apt_candidate libbotan-3-dev)
        fi
        if [[ -n $candidate ]]; then
            ensure_packages libbotan-3-dev
        else
            build_botan
        fi
        botan_found || die "botan-3 is still not found by pkg-config"
    fi

    local entry
    entry=$(pkg_config_entry)
    if [[ -n $entry && $entry == "$CACHE"/* ]]; then
        write_env_file "$entry"
    fi
    printf '%s\n' "$entry"
}

main "$@"
