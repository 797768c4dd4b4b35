// Shared pieces of the fuzz targets: a reader that splits one fuzz input into fields
// (it never fails: past the end it yields zeros and empty byte strings), the check that
// turns a broken oracle into a finding, and a virtual platform kept for the whole run
// with the support layer's service tables pointing at it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "support/EntryFrame.h"
#include "uefi/ImageAuthentication.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    uint16_t lo = U8();
    return uint16_t(lo | (U8() << 8));
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
  }
  bool Bit() { return (U8() & 1) != 0; }
  // Up to n bytes (fewer at the end of the input).
  Bytes Take(size_t n) {
    n = n < size_ - at_ ? n : size_ - at_;
    Bytes b(data_ + at_, data_ + at_ + n);
    at_ += n;
    return b;
  }
  // n bytes, the first of them a 16-bit length: a field of the input.
  Bytes Field() { return Take(U16()); }
  Bytes Rest() { return Take(size_ - at_); }
  size_t Remaining() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A copy of the bytes in a heap block of exactly their size, so that AddressSanitizer
// reports any read past the end. Never a null pointer, even for no bytes.
class Exact {
 public:
  explicit Exact(const Bytes& b) : size_(b.size()), p_(new uint8_t[b.empty() ? 1 : b.size()]) {
    if (!b.empty()) std::memcpy(p_.get(), b.data(), b.size());
  }
  uint8_t* data() { return p_.get(); }
  size_t size() const { return size_; }
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(p_.get());
  }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> p_;
};

[[noreturn]] inline void Finding(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz oracle broken: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond, what)                                   \
  do {                                                           \
    if (!(cond)) ::fuzz::Finding(__FILE__, __LINE__, what);      \
  } while (0)

// A signature database the driver cannot walk to its end: a list header that does not
// fit, sizes that do not add up, or entries too short for their owner GUID.
inline bool MalformedSignatureLists(const Bytes& db) {
  for (size_t at = 0; at < db.size();) {
    if (db.size() - at < sizeof(EFI_SIGNATURE_LIST)) return true;
    EFI_SIGNATURE_LIST l;
    std::memcpy(&l, &db[at], sizeof l);
    if (l.SignatureListSize < sizeof l || l.SignatureListSize > db.size() - at) return true;
    if (l.SignatureHeaderSize > l.SignatureListSize - sizeof l || l.SignatureSize < sizeof(EFI_GUID)) return true;
    at += l.SignatureListSize;
  }
  return false;
}

// One platform for the whole run (a platform per input costs more than most inputs),
// with the service tables of the driver code linked into the target set to it. The
// target resets what an input changed (variables, tables) itself.
struct HostPlatform {
  HostPlatform() {
    sim::PlatformOptions options;
    options.arena_bytes = 32ULL << 20;
    platform = std::make_unique<sim::Platform>(options);
    bus = std::make_unique<sim::Bus>(platform->Clock());
    attach = std::make_unique<sim::ScopedBusAttach>(bus.get());
    image = platform->Protocols().CreatePermanentHandle();
    scope = std::make_unique<sim::Platform::ImageScope>(*platform, image);
    SupportKeepServiceTables(image, platform->SystemTable());
  }
  sim::Platform& operator*() { return *platform; }
  sim::Platform* operator->() { return platform.get(); }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::Bus> bus;
  std::unique_ptr<sim::ScopedBusAttach> attach;
  EFI_HANDLE image = nullptr;
  std::unique_ptr<sim::Platform::ImageScope> scope;
};

}  // namespace fuzz
