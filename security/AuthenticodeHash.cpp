// The Authenticode hash of the image under test. The driver only lists the regions the
// hash covers, in Authenticode order, and has the crypto service hash them; the image
// bytes are never copied, only the section headers (for sorting them by file offset).
//
// The image is untrusted: every offset is checked against the file size in 64-bit
// arithmetic before a byte is read, so no field value can wrap a sum or reach outside
// the buffer.
#include "security/Verification.h"
#include "support/MemoryLib.h"

namespace {

struct HashAlgorithm {
  UINTN DigestSize;
  const EFI_GUID* CertType;
  const EFI_GUID* HashGuid;
};

constexpr HashAlgorithm kHashAlgorithms[] = {
    {SHA1_DIGEST_SIZE, &gEfiCertSha1Guid, &gEfiHashAlgorithmSha1Guid},
    {SHA256_DIGEST_SIZE, &gEfiCertSha256Guid, &gEfiHashAlgorithmSha256Guid},
    {SHA384_DIGEST_SIZE, &gEfiCertSha384Guid, &gEfiHashAlgorithmSha384Guid},
    {SHA512_DIGEST_SIZE, &gEfiCertSha512Guid, &gEfiHashAlgorithmSha512Guid},
};

constexpr UINT64 kSectionHeaderSize = 40;
constexpr UINT64 kCheckSumOffset = 0x58;      // from NtHeaders
constexpr UINT64 kSizeOfHeadersOffset = 0x54;


// The region list, on the stack of HashImage.
struct RegionList {
  VOID* Pointers[MAX_HASH_REGIONS];
  UINTN Lengths[MAX_HASH_REGIONS];
  UINTN Count;

  // FALSE when the region would be the 28th: the list holds at most 27.
  BOOLEAN Append(UINT64 Offset, UINT64 Length) {
    Pointers[Count] = gVerification.ImageBase + Offset;
    Lengths[Count] = (UINTN)Length;
    Count++;
    return Count < MAX_HASH_REGIONS ? TRUE : FALSE;
  }
};

}  // namespace

BOOLEAN HashImage(UINT32 HashAlgorithmIndex) {
  VERIFICATION_STATE& S = gVerification;
  ZeroMem(S.Digest, sizeof(S.Digest));
  S.DigestValid = FALSE;
  if (HashAlgorithmIndex > HASHALG_SHA512) return FALSE;
  const HashAlgorithm& Alg = kHashAlgorithms[HashAlgorithmIndex];
  S.DigestSize = Alg.DigestSize;
  CopyGuid(&S.DigestCertType, Alg.CertType);
  S.HashAlgorithmIndex = HashAlgorithmIndex;

  if (S.Crypto == nullptr || S.ImageBase == nullptr || S.NtHeaders == nullptr) return FALSE;
  const UINT64 ImageSize = S.ImageSize;
  const UINT64 Nt = S.PeHeaderOffset;  // file offset of NtHeaders
  const UINT8* NtHeaders = S.NtHeaders;
  // The caller checked that 248 bytes of headers lie inside the file; every fixed
  // header field read below lies within them.
  if (Nt + 248 > ImageSize) return FALSE;

  UINT16 Magic = ReadLe16(NtHeaders + 0x18);
  const UINT16 Machine = ReadLe16(NtHeaders + 4);
  if (Machine == 0x0200 && Magic == 0x10B) Magic = 0x20B;
  UINT32 NumberOfRvaAndSizes;
  UINT64 SecurityEntry;  // offset of the security directory entry from NtHeaders
  if (Magic == 0x10B) {
    NumberOfRvaAndSizes = ReadLe32(NtHeaders + 0x74);
    SecurityEntry = 0x98;
  } else if (Magic == 0x20B) {
    NumberOfRvaAndSizes = ReadLe32(NtHeaders + 0x84);
    SecurityEntry = 0xA8;
  } else {
    return FALSE;
  }

  const UINT64 SizeOfHeaders = ReadLe32(NtHeaders + kSizeOfHeadersOffset);
  if (SizeOfHeaders > ImageSize) return FALSE;

  RegionList Regions;
  Regions.Count = 0;
  // Region 0: up to the CheckSum field.
  (VOID) Regions.Append(0, Nt + kCheckSumOffset);
  const UINT64 AfterCheckSum = Nt + kCheckSumOffset + 4;
  if (NumberOfRvaAndSizes <= 4) {
    if (SizeOfHeaders <= AfterCheckSum) return FALSE;
    (VOID) Regions.Append(AfterCheckSum, SizeOfHeaders - AfterCheckSum);
  } else {
    const UINT64 EntryStart = Nt + SecurityEntry;
    const UINT64 EntryEnd = EntryStart + 8;
    if (EntryStart <= AfterCheckSum || SizeOfHeaders <= EntryEnd) return FALSE;
    (VOID) Regions.Append(AfterCheckSum, EntryStart - AfterCheckSum);
    (VOID) Regions.Append(EntryEnd, SizeOfHeaders - EntryEnd);
  }

  UINT64 SumOfBytesHashed = SizeOfHeaders;

  const UINT64 SectionTable = Nt + 24 + ReadLe16(NtHeaders + 0x14);
  const UINT64 NumberOfSections = ReadLe16(NtHeaders + 6);
  if (NumberOfSections * kSectionHeaderSize > ImageSize) return FALSE;

  PoolBuffer Sorted(AllocateZeroPool((UINTN)(NumberOfSections * kSectionHeaderSize + 1)));
  if (!Sorted) return FALSE;
  UINT8* Headers = Sorted.As<UINT8>();
  for (UINT64 Index = 0; Index < NumberOfSections; Index++) {
    const UINT64 At = SectionTable + Index * kSectionHeaderSize;
    if (At + kSectionHeaderSize > ImageSize) return FALSE;
    const UINT8* Header = S.ImageBase + At;
    const UINT32 Key = ReadLe32(Header + 0x14);
    // Insertion sort on PointerToRawData; equal keys keep their table order.
    UINT64 Pos = Index;
    while (Pos > 0 && ReadLe32(Headers + (Pos - 1) * kSectionHeaderSize + 0x14) > Key) {
      CopyMem(Headers + Pos * kSectionHeaderSize, Headers + (Pos - 1) * kSectionHeaderSize, kSectionHeaderSize);
      Pos--;
    }
    CopyMem(Headers + Pos * kSectionHeaderSize, Header, kSectionHeaderSize);
  }

  for (UINT64 Index = 0; Index < NumberOfSections; Index++) {
    const UINT8* Header = Headers + Index * kSectionHeaderSize;
    const UINT64 SizeOfRawData = ReadLe32(Header + 0x10);
    const UINT64 PointerToRawData = ReadLe32(Header + 0x14);
    if (SizeOfRawData == 0) continue;
    if (PointerToRawData + SizeOfRawData > ImageSize) return FALSE;
    if (!Regions.Append(PointerToRawData, SizeOfRawData)) return FALSE;
    SumOfBytesHashed += SizeOfRawData;
    if (SumOfBytesHashed > ImageSize) return FALSE;
  }

  if (ImageSize > SumOfBytesHashed) {
    const UINT64 CertSize = NumberOfRvaAndSizes > 4 ? ReadLe32(NtHeaders + SecurityEntry + 4) : 0;
    if (ImageSize > SumOfBytesHashed + CertSize) {
      if (!Regions.Append(SumOfBytesHashed, ImageSize - SumOfBytesHashed - CertSize)) return FALSE;
    } else if (ImageSize < SumOfBytesHashed + CertSize) {
      return FALSE;
    }
  }

  EFI_STATUS Status = S.Crypto->HashRegions(S.Crypto, Alg.HashGuid, Regions.Count, Regions.Pointers,
                                            Regions.Lengths, S.Digest);
  if (EFI_ERROR(Status)) {
    ZeroMem(S.Digest, sizeof(S.Digest));
    return FALSE;
  }
  S.DigestValid = TRUE;
  return TRUE;
}

EFI_STATUS HashImageForSignature(UINT8* SignedData, UINTN SignedDataSize) {
  VERIFICATION_STATE& S = gVerification;
  if (S.Crypto == nullptr) return EFI_UNSUPPORTED;
  UINT8 Algorithm = 0xFF;
  VOID* Out = &Algorithm;
  UINTN OutSize = 0;
  EFI_STATUS Status = S.Crypto->Pkcs7Service(S.Crypto, SignedData, SignedDataSize, nullptr, 0, &Out, &OutSize,
                                             CRYPTO_PKCS7_OP_DIGEST_ALGORITHM,
                                             CRYPTO_PKCS7_ARGUMENT_DIGEST_ALGORITHM);
  if (EFI_ERROR(Status)) return Status;
  if (Algorithm > HASHALG_SHA512) return EFI_UNSUPPORTED;
  if (!HashImage(Algorithm)) return EFI_SECURITY_VIOLATION;
  return Status;
}
