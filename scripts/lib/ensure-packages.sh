# Shared by the project's scripts: installs Debian packages only when they are missing.
# Usage: source scripts/lib/ensure-packages.sh; ensure_packages pkg...
# Output goes to stderr so that a caller's stdout stays clean.

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "error: missing packages ${missing[*]} (run as root or install them)" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || true
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || {
      echo "error: could not install ${missing[*]}" >&2; return 1; }
  fi
}

# The packages the build (and so ./dxesim) needs; python3 writes the firmware test
# application's image digests at build time, and the configure step looks for it.
BUILD_PACKAGES=(clang lld llvm binutils cmake ninja-build libgtest-dev libgmock-dev googletest libssl-dev
                nlohmann-json3-dev libcli11-dev libclang-rt-14-dev python3)
# What the tests need besides: the signing tools that make the Secure Boot test corpus,
# the signed boot loaders and Windows DLLs the digest cross-check reads, and QEMU with OVMF.
TEST_PACKAGES=(openssl sbsigntool osslsigncode efitools shim-signed grub-efi-amd64-signed nsis-common)
FIRMWARE_TEST_PACKAGES=(qemu-system-x86 ovmf)
