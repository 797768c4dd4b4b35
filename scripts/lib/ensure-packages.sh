# shellcheck shell=bash
# Shared by the project's scripts: installs Debian packages only when they are missing.
# Usage: source scripts/lib/ensure-packages.sh; ensure_packages pkg...
# ENSURE_PACKAGES_INSTALLED then holds the packages the call installed (none: empty).
# Output goes to stderr so that a caller's stdout stays clean.

ensure_packages() {
  ENSURE_PACKAGES_INSTALLED=()
  local missing=() p status
  local -A installed=()
  # One query for all of them: dpkg-query lists the installed ones (it complains about
  # names it does not know, which are then missing too).
  while read -r p status; do
    if [ "$status" = ii ]; then installed[$p]=1; fi
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null)
  for p in "$@"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "error: missing packages ${missing[*]} (run as root or install them)" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The package lists first: on a fresh machine they are missing or stale.
  "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || {
    echo "error: could not install ${missing[*]}" >&2; return 1; }
  ENSURE_PACKAGES_INSTALLED=("${missing[@]}")
}

# The compiler runtime package (the sanitizer runtimes the host build links) that belongs
# to the installed clang: libclang-rt-<major>-dev, the major version read from
# `clang++ --version` or else from the LLVM directory clang++ resolves to. Without an
# installed clang (a fresh machine, where `clang` is installed on the same call) it is the
# distribution's default runtime, libclang-rt-dev, which matches the default clang.
clang_runtime_package() {
  local cc major=""
  cc=$(command -v clang++ || command -v clang || true)
  if [ -n "$cc" ]; then
    major=$("$cc" --version 2>/dev/null | sed -n '1s/.*clang version \([0-9][0-9]*\).*/\1/p')
    [ -n "$major" ] || major=$(readlink -f "$cc" | sed -n 's|.*/llvm-\([0-9][0-9]*\)/.*|\1|p')
  fi
  if [ -n "$major" ]; then echo "libclang-rt-$major-dev"; else echo "libclang-rt-dev"; fi
}

# The packages the build (and so ./dxesim) needs; python3 writes the firmware test
# application's image digests at build time, and the configure step looks for it.
BUILD_PACKAGES=(clang lld llvm binutils cmake ninja-build libgtest-dev libgmock-dev googletest libssl-dev
                nlohmann-json3-dev libcli11-dev "$(clang_runtime_package)" python3)
# What the tests need besides: the signing tools that make the Secure Boot test corpus,
# the signed boot loaders and Windows DLLs the digest cross-check reads, and QEMU with OVMF.
TEST_PACKAGES=(openssl sbsigntool osslsigncode efitools shim-signed grub-efi-amd64-signed nsis-common)
FIRMWARE_TEST_PACKAGES=(qemu-system-x86 ovmf)
