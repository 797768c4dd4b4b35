// The Authenticode hash of the image under test. The driver only lists the regions the
// hash covers, in Authenticode order, and has the crypto service hash them; the image
// bytes are never copied, only the section headers (for sorting them by file offset).
// A verification collects the regions once and computes each digest at most once: the
// digests it is expected to read are computed together, in one pass over the image.
//
// The image is untrusted: every field is read through the bounds-checked view of the
// image after checking, in 64-bit arithmetic, that what it describes lies inside the
// file, so no field value can wrap a sum or reach outside the buffer.
#include "security/Verification.h"
#include "support/MemoryLib.h"
#include "uefi/PeImage.h"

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

// Fields of the NT headers that both optional-header formats keep at one offset.
constexpr UINT64 kMachine = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader.Machine);
constexpr UINT64 kNumberOfSections = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader.NumberOfSections);
constexpr UINT64 kSizeOfOptionalHeader = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader.SizeOfOptionalHeader);
constexpr UINT64 kOptionalHeader = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader);
constexpr UINT64 kMagic = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic);
constexpr UINT64 kSizeOfHeaders = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders);
constexpr UINT64 kCheckSum = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum);
static_assert(kSizeOfHeaders == EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders));
static_assert(kCheckSum == EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum));
static_assert(kOptionalHeader == EFI_IMAGE_SIZEOF_NT_SIGNATURE_AND_FILE_HEADER);

constexpr PE_HEADER_LAYOUT kPe32Layout = {
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes),
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY])};
constexpr PE_HEADER_LAYOUT kPe32PlusLayout = {
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes),
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY])};

constexpr UINT64 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);

// FALSE when the region would be the 28th: the list holds at most 27. The caller has
// checked that the region lies inside the image.
BOOLEAN AppendRegion(HASH_REGION_LIST* Regions, const ByteView& Image, UINT64 Offset, UINT64 Length) {
  Regions->Pointers[Regions->Count] = const_cast<UINT8*>(Image.Data()) + Offset;
  Regions->Lengths[Regions->Count] = (UINTN)Length;
  Regions->Count++;
  return Regions->Count < MAX_HASH_REGIONS ? TRUE : FALSE;
}

// What the header regions leave for the section and trailing-data regions.
struct HeaderFacts {
  PE_HEADER_LAYOUT Layout;
  UINT32 NumberOfRvaAndSizes;
  UINT64 SizeOfHeaders;
};

// The headers up to SizeOfHeaders, without the CheckSum field and, when the image has
// one, the security directory entry.
BOOLEAN AppendHeaderRegions(const VERIFY_CONTEXT& Ctx, const HeaderFacts& Facts, HASH_REGION_LIST* Regions) {
  const UINT64 Nt = Ctx.PeHeaderOffset;
  const UINT64 AfterCheckSum = Nt + kCheckSum + sizeof(UINT32);
  (VOID) AppendRegion(Regions, Ctx.Image, 0, Nt + kCheckSum);
  if (Facts.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    if (Facts.SizeOfHeaders <= AfterCheckSum) return FALSE;
    (VOID) AppendRegion(Regions, Ctx.Image, AfterCheckSum, Facts.SizeOfHeaders - AfterCheckSum);
    return TRUE;
  }
  const UINT64 EntryStart = Nt + Facts.Layout.SecurityEntry;
  const UINT64 EntryEnd = EntryStart + sizeof(EFI_IMAGE_DATA_DIRECTORY);
  if (EntryStart <= AfterCheckSum || Facts.SizeOfHeaders <= EntryEnd) return FALSE;
  (VOID) AppendRegion(Regions, Ctx.Image, AfterCheckSum, EntryStart - AfterCheckSum);
  (VOID) AppendRegion(Regions, Ctx.Image, EntryEnd, Facts.SizeOfHeaders - EntryEnd);
  return TRUE;
}

// Copies the section headers into Sorted by insertion sort on PointerToRawData; equal
// keys keep their table order.
BOOLEAN SortSectionHeaders(const ByteView& Image, UINT64 SectionTable, UINT64 NumberOfSections,
                           EFI_IMAGE_SECTION_HEADER* Sorted) {
  for (UINT64 Index = 0; Index < NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER Header;
    if (!Image.ReadStruct(SectionTable + Index * kSectionHeaderSize, &Header)) return FALSE;
    UINT64 Pos = Index;
    while (Pos > 0 && Sorted[Pos - 1].PointerToRawData > Header.PointerToRawData) {
      Sorted[Pos] = Sorted[Pos - 1];
      Pos--;
    }
    Sorted[Pos] = Header;
  }
  return TRUE;
}

// The sections in file order; *SumOfBytesHashed grows by each one.
BOOLEAN AppendSectionRegions(const VERIFY_CONTEXT& Ctx, HASH_REGION_LIST* Regions, UINT64* SumOfBytesHashed) {
  const UINT64 ImageSize = Ctx.Image.Size();
  const UINT64 Nt = Ctx.PeHeaderOffset;
  const UINT64 SectionTable = Nt + kOptionalHeader + Ctx.Image.U16(Nt + kSizeOfOptionalHeader);
  const UINT64 NumberOfSections = Ctx.Image.U16(Nt + kNumberOfSections);
  if (NumberOfSections * kSectionHeaderSize > ImageSize) return FALSE;

  PoolBuffer Buffer(AllocateZeroPool((UINTN)(NumberOfSections * kSectionHeaderSize + 1)));
  if (!Buffer) return FALSE;
  auto* Sorted = Buffer.As<EFI_IMAGE_SECTION_HEADER>();
  if (!SortSectionHeaders(Ctx.Image, SectionTable, NumberOfSections, Sorted)) return FALSE;

  for (UINT64 Index = 0; Index < NumberOfSections; Index++) {
    const UINT64 SizeOfRawData = Sorted[Index].SizeOfRawData;
    const UINT64 PointerToRawData = Sorted[Index].PointerToRawData;
    if (SizeOfRawData == 0) continue;
    if (!Ctx.Image.Has(PointerToRawData, SizeOfRawData)) return FALSE;
    if (!AppendRegion(Regions, Ctx.Image, PointerToRawData, SizeOfRawData)) return FALSE;
    *SumOfBytesHashed += SizeOfRawData;
    if (*SumOfBytesHashed > ImageSize) return FALSE;
  }
  return TRUE;
}

// The data after the sections, up to the attribute certificate table, which is assumed
// to lie at the end of the file.
BOOLEAN AppendTrailingData(const VERIFY_CONTEXT& Ctx, const HeaderFacts& Facts, UINT64 SumOfBytesHashed,
                           HASH_REGION_LIST* Regions) {
  const UINT64 ImageSize = Ctx.Image.Size();
  if (ImageSize <= SumOfBytesHashed) return TRUE;
  const UINT64 CertSize = Facts.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY
                              ? Ctx.Image.U32(Ctx.PeHeaderOffset + Facts.Layout.SecurityEntry +
                                              EFI_OFFSET_OF(EFI_IMAGE_DATA_DIRECTORY, Size))
                              : 0;
  if (ImageSize > SumOfBytesHashed + CertSize) {
    return AppendRegion(Regions, Ctx.Image, SumOfBytesHashed, ImageSize - SumOfBytesHashed - CertSize);
  }
  return ImageSize < SumOfBytesHashed + CertSize ? FALSE : TRUE;
}

// Starts a hash with algorithm Index: the digest is zeroed and, for a known algorithm,
// its size and type are set (they stay set if the hash then fails).
const HashAlgorithm* StartDigest(VERIFY_CONTEXT& Ctx, UINT32 Index) {
  ZeroMem(Ctx.Digest, sizeof(Ctx.Digest));
  Ctx.DigestValid = FALSE;
  Ctx.DigestDeferred = FALSE;
  if (Index > HASHALG_SHA512) return nullptr;
  const HashAlgorithm* Alg = &kHashAlgorithms[Index];
  Ctx.DigestSize = Alg->DigestSize;
  CopyGuid(&Ctx.DigestCertType, Alg->CertType);
  Ctx.HashAlgorithmIndex = Index;
  return Alg;
}

BOOLEAN CollectRegions(const VERIFY_CONTEXT& Ctx, HASH_REGION_LIST* Regions) {
  // The caller checked that the NT headers lie inside the file; every fixed header
  // field read below lies within them.
  if (!Ctx.Image.Has(Ctx.PeHeaderOffset, sizeof(EFI_IMAGE_NT_HEADERS32))) return FALSE;
  HeaderFacts Facts;
  if (!PeHeaderLayoutOf(Ctx, &Facts.Layout)) return FALSE;
  Facts.NumberOfRvaAndSizes = Ctx.Image.U32(Ctx.PeHeaderOffset + Facts.Layout.NumberOfRvaAndSizes);
  Facts.SizeOfHeaders = Ctx.Image.U32(Ctx.PeHeaderOffset + kSizeOfHeaders);
  if (Facts.SizeOfHeaders > Ctx.Image.Size()) return FALSE;

  if (!AppendHeaderRegions(Ctx, Facts, Regions)) return FALSE;
  UINT64 SumOfBytesHashed = Facts.SizeOfHeaders;
  if (!AppendSectionRegions(Ctx, Regions, &SumOfBytesHashed)) return FALSE;
  return AppendTrailingData(Ctx, Facts, SumOfBytesHashed, Regions);
}

// The regions of the image, collected the first time a hash needs them. Not kept when
// they cannot be collected, so every later hash tries again, as a first one would.
BOOLEAN PrepareRegions(VERIFY_CONTEXT& Ctx) {
  if (Ctx.Crypto == nullptr || Ctx.Image.Data() == nullptr || !Ctx.HaveNtHeaders) return FALSE;
  if (Ctx.RegionsKnown) return TRUE;
  Ctx.Regions.Count = 0;
  if (!CollectRegions(Ctx, &Ctx.Regions)) return FALSE;
  Ctx.RegionsKnown = TRUE;
  return TRUE;
}

// The digests to compute together with algorithm Index, not yet computed: with one
// algorithm per call of the crypto service only Index itself. Otherwise every image
// digest the checks may read: all of them in audit mode (each is recorded) or when
// forced, else those a database holds lists of, and, once the image-hash checks run
// with the image not accepted, the SHA-512 digest a refusal after them records.
UINT32 PlannedDigests(VERIFY_CONTEXT& Ctx, UINT32 Index) {
  UINT32 Set = DIGEST_BIT(Index);
  if (Ctx.HashSet != nullptr) {
    if (Ctx.Audit || Ctx.ForceEveryDigest) {
      Set |= IMAGE_HASH_DIGESTS;
    } else {
      Set |= ImageHashListKinds(Ctx);
      if (Ctx.ImageHashStage && EFI_ERROR(Ctx.Verdict)) Set |= DIGEST_BIT(HASHALG_SHA512);
    }
  }
  return Set & ~Ctx.DigestsComputed;
}

// Every digest of Set in one call of the hash-set companion, in one pass over the
// regions.
BOOLEAN HashSetOnce(VERIFY_CONTEXT& Ctx, UINT32 Set) {
  const EFI_GUID* Algorithms[HASH_ALGORITHM_COUNT];
  UINT8* Outputs[HASH_ALGORITHM_COUNT];
  UINTN Count = 0;
  for (UINT32 Index = 0; Index < HASH_ALGORITHM_COUNT; Index++) {
    if ((Set & DIGEST_BIT(Index)) == 0) continue;
    Algorithms[Count] = kHashAlgorithms[Index].HashGuid;
    Outputs[Count] = Ctx.Digests[Index];
    Count++;
  }
  HASH_REGION_LIST& Regions = Ctx.Regions;
  if (EFI_ERROR(Ctx.HashSet->HashRegions(Ctx.HashSet, Count, Algorithms, Regions.Count, Regions.Pointers,
                                         Regions.Lengths, Outputs))) {
    return FALSE;
  }
  Ctx.DigestsComputed |= Set;
  return TRUE;
}

// Computes digest Index into Digests, with the others planned beside it. Without the
// hash-set companion, or when it fails, Index alone through HashRegions.
BOOLEAN ComputeDigests(VERIFY_CONTEXT& Ctx, UINT32 Index) {
  const UINT32 Set = PlannedDigests(Ctx, Index);
  if (Ctx.HashSet != nullptr && HashSetOnce(Ctx, Set)) return TRUE;
  HASH_REGION_LIST& Regions = Ctx.Regions;
  UINT8* Output = Ctx.Digests[Index];
  if (EFI_ERROR(Ctx.Crypto->HashRegions(Ctx.Crypto, kHashAlgorithms[Index].HashGuid, Regions.Count, Regions.Pointers,
                                        Regions.Lengths, Output))) {
    ZeroMem(Output, MAX_DIGEST_SIZE);
    return FALSE;
  }
  Ctx.DigestsComputed |= DIGEST_BIT(Index);
  return TRUE;
}

}  // namespace

BOOLEAN PeHeaderLayoutOf(const VERIFY_CONTEXT& Ctx, PE_HEADER_LAYOUT* Layout) {
  const UINT16 Magic = Ctx.Image.U16(Ctx.PeHeaderOffset + kMagic);
  const UINT16 Machine = Ctx.Image.U16(Ctx.PeHeaderOffset + kMachine);
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && Machine != EFI_IMAGE_MACHINE_IA64) {
    *Layout = kPe32Layout;
    return TRUE;
  }
  *Layout = kPe32PlusLayout;
  return (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC || Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) ? TRUE : FALSE;
}

BOOLEAN HashImage(VERIFY_CONTEXT& Ctx, UINT32 HashAlgorithmIndex) {
  const HashAlgorithm* Alg = StartDigest(Ctx, HashAlgorithmIndex);
  if (Alg == nullptr || !PrepareRegions(Ctx)) return FALSE;
  if ((Ctx.DigestsComputed & DIGEST_BIT(HashAlgorithmIndex)) == 0 && !ComputeDigests(Ctx, HashAlgorithmIndex)) {
    return FALSE;
  }
  CopyMem(Ctx.Digest, Ctx.Digests[HashAlgorithmIndex], Alg->DigestSize);
  Ctx.DigestValid = TRUE;
  return TRUE;
}

BOOLEAN SelectImageDigest(VERIFY_CONTEXT& Ctx, UINT32 HashAlgorithmIndex) {
  if (Ctx.ForceEveryDigest || (Ctx.DigestsComputed & DIGEST_BIT(HashAlgorithmIndex)) != 0) {
    return HashImage(Ctx, HashAlgorithmIndex);
  }
  if (StartDigest(Ctx, HashAlgorithmIndex) == nullptr || !PrepareRegions(Ctx)) return FALSE;
  Ctx.DigestDeferred = TRUE;
  return TRUE;
}

BOOLEAN EnsureDigest(VERIFY_CONTEXT& Ctx) {
  if (!Ctx.DigestDeferred) return TRUE;
  if (HashImage(Ctx, Ctx.HashAlgorithmIndex)) return TRUE;
  Ctx.DigestFailed = TRUE;
  return FALSE;
}

EFI_STATUS HashImageForSignature(VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize) {
  if (Ctx.Crypto == nullptr) return EFI_UNSUPPORTED;
  UINT8 Algorithm = 0xFF;
  VOID* Out = &Algorithm;
  UINTN OutSize = 0;
  EFI_STATUS Status = Ctx.Crypto->Pkcs7Service(Ctx.Crypto, SignedData, SignedDataSize, nullptr, 0, &Out, &OutSize,
                                               CRYPTO_PKCS7_OP_DIGEST_ALGORITHM,
                                               CRYPTO_PKCS7_ARGUMENT_DIGEST_ALGORITHM);
  if (EFI_ERROR(Status)) return Status;
  if (Algorithm > HASHALG_SHA512) return EFI_UNSUPPORTED;
  if (!HashImage(Ctx, Algorithm)) return EFI_SECURITY_VIOLATION;
  return Status;
}
