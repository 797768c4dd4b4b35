// The few runtime routines the compiler may emit calls to in a freestanding image.
// Written with volatile accesses so the optimiser cannot turn them back into calls to
// themselves.
#include "uefi/Base.h"

extern "C" {

__attribute__((used)) void* memcpy(void* Destination, const void* Source, size_t Length) {
  auto* D = static_cast<volatile UINT8*>(Destination);
  const auto* S = static_cast<const UINT8*>(Source);
  while (Length--) *D++ = *S++;
  return Destination;
}

__attribute__((used)) void* memmove(void* Destination, const void* Source, size_t Length) {
  auto* D = static_cast<volatile UINT8*>(Destination);
  const auto* S = static_cast<const UINT8*>(Source);
  if ((UINTN)D < (UINTN)S) {
    while (Length--) *D++ = *S++;
  } else {
    while (Length--) D[Length] = S[Length];
  }
  return Destination;
}

__attribute__((used)) void* memset(void* Buffer, int Value, size_t Length) {
  auto* D = static_cast<volatile UINT8*>(Buffer);
  while (Length--) *D++ = (UINT8)Value;
  return Buffer;
}

__attribute__((used)) int memcmp(const void* A, const void* B, size_t Length) {
  const auto* X = static_cast<const volatile UINT8*>(A);
  const auto* Y = static_cast<const volatile UINT8*>(B);
  for (size_t I = 0; I < Length; ++I) {
    if (X[I] != Y[I]) return (int)X[I] - (int)Y[I];
  }
  return 0;
}

// Floating point is not used; the symbol satisfies the linker should any object ask.
__attribute__((used)) int _fltused = 0;
}
