/*
 * Computes SHA-256, SHA-384 and SHA-512 digests of data that arrives in pieces of any size. An
 * Init function loads the starting state, Update hashes full blocks and keeps the remainder in the
 * context, and Final pads the remainder, appends the message length in bits and writes the digest
 * in big-endian order. SHA-384 and SHA-512 share Update and Final; their Init functions differ in
 * the starting state and the digest size. All working state lives in the caller's context, which
 * must go through Init again after Final before it can hash another message.
 */
#include "firmware-tests/app/Sha2.h"

namespace FirmwareTest {
namespace {

// One constant per round. Each entry equals the upper half of the kK512 entry with the same index.
// A wrong digit changes the digests without any other sign.
constexpr UINT32 kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr UINT64 kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// N must be 1 to 31, since 0 would shift by the full width, which is undefined in C++. The calls
// below use 2 to 25.
inline UINT32 Rotr32(UINT32 X, unsigned N) { return (X >> N) | (X << (32 - N)); }
// Here N must be 1 to 63; the calls use 1 to 61.
inline UINT64 Rotr64(UINT64 X, unsigned N) { return (X >> N) | (X << (64 - N)); }

void Sha256Block(UINT32 State[8], const UINT8* Block) {
  UINT32 W[64];
  // Words are read big-endian whatever the byte order of the machine: 61 62 63 80 becomes
  // 0x61626380. The casts come before the shifts, because a byte would otherwise be promoted to
  // signed int and 0x80 << 24 would not fit.
  for (unsigned T = 0; T < 16; ++T)
    W[T] = (UINT32)Block[4 * T] << 24 | (UINT32)Block[4 * T + 1] << 16 | (UINT32)Block[4 * T + 2] << 8 |
           (UINT32)Block[4 * T + 3];
  for (unsigned T = 16; T < 64; ++T) {
    const UINT32 S0 = Rotr32(W[T - 15], 7) ^ Rotr32(W[T - 15], 18) ^ (W[T - 15] >> 3);
    const UINT32 S1 = Rotr32(W[T - 2], 17) ^ Rotr32(W[T - 2], 19) ^ (W[T - 2] >> 10);
    // Sums wrap modulo 2^32, as the algorithm requires; W must stay an unsigned 32-bit type.
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3], E = State[4], F = State[5], G = State[6],
         H = State[7];
  for (unsigned T = 0; T < 64; ++T) {
    const UINT32 T1 = H + (Rotr32(E, 6) ^ Rotr32(E, 11) ^ Rotr32(E, 25)) + ((E & F) ^ (~E & G)) + kK256[T] + W[T];
    const UINT32 T2 = (Rotr32(A, 2) ^ Rotr32(A, 13) ^ Rotr32(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The variables move down one place, starting from H so that each is read before it is
    // overwritten. E has to take D + T1 before D is replaced by C.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // Adding to the old state, not replacing it, chains this block to all earlier ones.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

// Same structure as Sha256Block with 128-byte blocks, 64-bit words, 80 rounds and other rotation
// amounts, so the constants of the two functions must not be mixed.
void Sha512Block(UINT64 State[8], const UINT8* Block) {
  UINT64 W[80];
  for (unsigned T = 0; T < 16; ++T) {
    UINT64 V = 0;
    // V is 64 bits wide, so eight shifts by 8 place the first byte at the top without loss.
    for (unsigned I = 0; I < 8; ++I) V = V << 8 | Block[8 * T + I];
    W[T] = V;
  }
  for (unsigned T = 16; T < 80; ++T) {
    const UINT64 S0 = Rotr64(W[T - 15], 1) ^ Rotr64(W[T - 15], 8) ^ (W[T - 15] >> 7);
    const UINT64 S1 = Rotr64(W[T - 2], 19) ^ Rotr64(W[T - 2], 61) ^ (W[T - 2] >> 6);
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }
  UINT64 A = State[0], B = State[1], C = State[2], D = State[3], E = State[4], F = State[5], G = State[6],
         H = State[7];
  for (unsigned T = 0; T < 80; ++T) {
    const UINT64 T1 = H + (Rotr64(E, 14) ^ Rotr64(E, 18) ^ Rotr64(E, 41)) + ((E & F) ^ (~E & G)) + kK512[T] + W[T];
    const UINT64 T2 = (Rotr64(A, 28) ^ Rotr64(A, 34) ^ Rotr64(A, 39)) + ((A & B) ^ (A & C) ^ (B & C));
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

}  // namespace

void Sha256Init(Sha256Context& Context) {
  constexpr UINT32 kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (unsigned I = 0; I < 8; ++I) Context.State[I] = kInit[I];
  // Length is the total number of message bytes; Fill is the number of bytes waiting in Block.
  Context.Length = 0;
  Context.Fill = 0;
}

void Sha256Update(Sha256Context& Context, const void* Data, UINTN Size) {
  const UINT8* P = static_cast<const UINT8*>(Data);
  Context.Length += Size;
  while (Size != 0) {
    // Full blocks are hashed straight from the caller's data, but only when nothing is waiting, or
    // bytes would be taken out of order. With Fill 10 and Size 200, 54 bytes complete the block,
    // two blocks are hashed directly and 18 bytes stay buffered.
    if (Context.Fill == 0 && Size >= 64) {
      Sha256Block(Context.State, P);
      P += 64;
      Size -= 64;
      continue;
    }
    Context.Block[Context.Fill++] = *P++;
    --Size;
    // Emptying a full block at once keeps Fill below 64 between calls, which Sha256Final relies on
    // for its padding byte. A Size of 0 changes nothing.
    if (Context.Fill == 64) {
      Sha256Block(Context.State, Context.Block);
      Context.Fill = 0;
    }
  }
}

void Sha256Final(Sha256Context& Context, UINT8 Digest[32]) {
  // Taken from Length, which the padding written below does not change.
  const UINT64 Bits = Context.Length * 8;
  Context.Block[Context.Fill++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte message leaves Fill at 56 and still
  // fits; a 56-byte message leaves 57, so this block is filled with zeros and hashed and the
  // length goes into another.
  if (Context.Fill > 56) {
    while (Context.Fill < 64) Context.Block[Context.Fill++] = 0;
    Sha256Block(Context.State, Context.Block);
    Context.Fill = 0;
  }
  while (Context.Fill < 56) Context.Block[Context.Fill++] = 0;
  for (unsigned I = 0; I < 8; ++I) Context.Block[56 + I] = static_cast<UINT8>(Bits >> (56 - 8 * I));
  Sha256Block(Context.State, Context.Block);
  // Writes each state word with its highest byte first: byte 5 is word 1 shifted right by 16.
  for (unsigned I = 0; I < 32; ++I) Digest[I] = static_cast<UINT8>(Context.State[I / 4] >> (24 - 8 * (I % 4)));
}

void Sha384Init(Sha512Context& Context) {
  constexpr UINT64 kInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                               0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  for (unsigned I = 0; I < 8; ++I) Context.State[I] = kInit[I];
  Context.Length = 0;
  Context.Fill = 0;
  // Tells Sha512Final to write only the first 48 bytes, that is six of the eight state words.
  Context.DigestSize = 48;
}

void Sha512Init(Sha512Context& Context) {
  constexpr UINT64 kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  for (unsigned I = 0; I < 8; ++I) Context.State[I] = kInit[I];
  Context.Length = 0;
  Context.Fill = 0;
  Context.DigestSize = 64;
}

void Sha512Update(Sha512Context& Context, const void* Data, UINTN Size) {
  const UINT8* P = static_cast<const UINT8*>(Data);
  Context.Length += Size;
  while (Size != 0) {
    // Works like Sha256Update with 128-byte blocks, and likewise leaves Fill below 128 on return.
    if (Context.Fill == 0 && Size >= 128) {
      Sha512Block(Context.State, P);
      P += 128;
      Size -= 128;
      continue;
    }
    Context.Block[Context.Fill++] = *P++;
    --Size;
    if (Context.Fill == 128) {
      Sha512Block(Context.State, Context.Block);
      Context.Fill = 0;
    }
  }
}

// Digest must have room for the size set by Init: 48 bytes after Sha384Init, 64 after Sha512Init.
void Sha512Final(Sha512Context& Context, UINT8* Digest) {
  // The length field is 128 bits; the upper 64 are zero for any buffer this side of 2^61 bytes.
  const UINT64 Bits = Context.Length * 8;
  Context.Block[Context.Fill++] = 0x80;
  // The length field takes 16 bytes here, so the limit is 112: a 111-byte message still fits in
  // one block, a 112-byte message needs a second. The zero fill below runs to 120 and so also
  // writes the upper half of that field.
  if (Context.Fill > 112) {
    while (Context.Fill < 128) Context.Block[Context.Fill++] = 0;
    Sha512Block(Context.State, Context.Block);
    Context.Fill = 0;
  }
  while (Context.Fill < 120) Context.Block[Context.Fill++] = 0;
  for (unsigned I = 0; I < 8; ++I) Context.Block[120 + I] = static_cast<UINT8>(Bits >> (56 - 8 * I));
  Sha512Block(Context.State, Context.Block);
  // The state holds 64 bytes, so a larger DigestSize is cut to that and the loop cannot read past
  // State.
  const UINTN Size = Context.DigestSize <= 64 ? Context.DigestSize : 64;
  for (UINTN I = 0; I < Size; ++I) Digest[I] = static_cast<UINT8>(Context.State[I / 8] >> (56 - 8 * (I % 8)));
}

}  // namespace FirmwareTest
