// SHA-256, SHA-384 and SHA-512 (FIPS 180-4) for the firmware test application: the
// hash service the harness offers ImageSecurityDriver. Incremental, no allocation.
#pragma once

#include "uefi/Base.h"

namespace FirmwareTest {

struct Sha256Context {
  UINT32 State[8];
  UINT8 Block[64];
  UINT64 Length;  // bytes hashed so far
  UINTN Fill;     // bytes waiting in Block
};

// SHA-384 is SHA-512 with other initial values, truncated to 48 bytes.
struct Sha512Context {
  UINT64 State[8];
  UINT8 Block[128];
  UINT64 Length;  // bytes hashed so far (images stay far below 2^61)
  UINTN Fill;
  UINTN DigestSize;  // 48 or 64
};

void Sha256Init(Sha256Context& Context);
void Sha256Update(Sha256Context& Context, const void* Data, UINTN Size);
void Sha256Final(Sha256Context& Context, UINT8 Digest[32]);

void Sha384Init(Sha512Context& Context);
void Sha512Init(Sha512Context& Context);
void Sha512Update(Sha512Context& Context, const void* Data, UINTN Size);
// Writes Context.DigestSize bytes.
void Sha512Final(Sha512Context& Context, UINT8* Digest);

}  // namespace FirmwareTest
