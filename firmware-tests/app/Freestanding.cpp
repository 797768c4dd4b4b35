// The memory routines the compiler may call on its own (structure copies and
// zero-initialisation). There is no C runtime in a firmware image. Byte loops through
// volatile pointers, so that the compiler cannot turn them back into calls to
// themselves.

#include <stddef.h>

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Size) {
  volatile unsigned char* To = static_cast<unsigned char*>(Destination);
  const volatile unsigned char* From = static_cast<const unsigned char*>(Source);
  for (size_t I = 0; I < Size; ++I) To[I] = From[I];
  return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Size) {
  volatile unsigned char* To = static_cast<unsigned char*>(Destination);
  const volatile unsigned char* From = static_cast<const unsigned char*>(Source);
  if (To < From) {
    for (size_t I = 0; I < Size; ++I) To[I] = From[I];
  } else {
    for (size_t I = Size; I > 0; --I) To[I - 1] = From[I - 1];
  }
  return Destination;
}

void* memset(void* Buffer, int Value, size_t Size) {
  volatile unsigned char* To = static_cast<unsigned char*>(Buffer);
  for (size_t I = 0; I < Size; ++I) To[I] = static_cast<unsigned char>(Value);
  return Buffer;
}

int memcmp(const void* Left, const void* Right, size_t Size) {
  const volatile unsigned char* A = static_cast<const unsigned char*>(Left);
  const volatile unsigned char* B = static_cast<const unsigned char*>(Right);
  for (size_t I = 0; I < Size; ++I)
    if (A[I] != B[I]) return A[I] < B[I] ? -1 : 1;
  return 0;
}

}  // extern "C"
