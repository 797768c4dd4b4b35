// PE/COFF image information and the Authenticode hash of a file buffer. The input is
// the file. PeCoffLoaderGetImageInfo reads it through a reader that only hands out bytes
// inside the file; where the verification handler would go on (the image information is
// good and the NT headers lie in the file), the image is hashed with each algorithm and
// with the digest algorithm of its own first signature, through a crypto service that
// checks every region the driver passes: inside the file, at most MAX_HASH_REGIONS of
// them, and never more bytes in all than the file holds.
#include "fuzz/FuzzInput.h"
#include "lib/PeCoffLib.h"
#include "security/HostExports.h"
#include "support/ByteView.h"
#include "uefi/PeImage.h"

namespace {

struct Watched {
  const uint8_t* base = nullptr;
  size_t size = 0;
  UINT32 signature_algorithm = 0;  // what the signature "names" (Pkcs7Service 6)
};
Watched gWatched;

EFI_STATUS EFIAPI CheckedHash(CRYPTO_SERVICES_PROTOCOL*, const EFI_GUID*, UINTN count, VOID** pointers, UINTN* lengths,
                              UINT8* digest) {
  FUZZ_CHECK(count <= MAX_HASH_REGIONS, "more hash regions than MAX_HASH_REGIONS");
  uint64_t total = 0;
  std::vector<uint8_t> copy;
  for (UINTN i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(pointers[i]);
    FUZZ_CHECK(p >= gWatched.base && lengths[i] <= gWatched.size &&
                   size_t(p - gWatched.base) <= gWatched.size - lengths[i],
               "hash region outside the file");
    total += lengths[i];
    // A copy, so that AddressSanitizer checks every byte of the region.
    copy.assign(p, p + lengths[i]);
  }
  FUZZ_CHECK(total <= gWatched.size, "more bytes hashed than the file holds");
  std::memset(digest, uint8_t(total), MAX_DIGEST_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePkcs7(CRYPTO_SERVICES_PROTOCOL*, UINT8* signed_data, UINTN signed_size, UINT8*, UINTN,
                            VOID** in_out, UINTN*, UINT8 operation, UINT32) {
  if (operation != CRYPTO_PKCS7_OP_DIGEST_ALGORITHM || in_out == nullptr || *in_out == nullptr) return EFI_UNSUPPORTED;
  FUZZ_CHECK(signed_data >= gWatched.base && signed_size <= gWatched.size &&
                 size_t(signed_data - gWatched.base) <= gWatched.size - signed_size,
             "signed data outside the file");
  *static_cast<UINT8*>(*in_out) = UINT8(gWatched.signature_algorithm);
  return EFI_SUCCESS;
}

CRYPTO_SERVICES_PROTOCOL gCrypto = {nullptr, FakePkcs7, CheckedHash};

EFI_STATUS EFIAPI ReadFile(VOID* handle, UINTN offset, UINTN* size, VOID* buffer) {
  const auto* file = static_cast<const fuzz::Exact*>(handle);
  if (offset > file->size() || *size > file->size() - offset) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, const_cast<fuzz::Exact*>(file)->data() + offset, *size);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::HostPlatform platform;
  fuzz::Exact file(fuzz::Bytes(data, data + size));

  PE_COFF_LOADER_IMAGE_CONTEXT info;
  std::memset(&info, 0, sizeof info);
  info.Handle = &file;
  info.ImageRead = ReadFile;
  if (EFI_ERROR(PeCoffLoaderGetImageInfo(&info))) return 0;

  // The verification handler's own checks before it hashes: a DOS header, the NT
  // headers inside the file with the PE signature.
  if (size < sizeof(EFI_IMAGE_DOS_HEADER)) return 0;
  VERIFY_CONTEXT probe = ImageSecurityHostImageContext(file.data(), size, &gCrypto);
  const ByteView view(file.data(), size);
  if (!view.Has(probe.PeHeaderOffset, sizeof(EFI_IMAGE_NT_HEADERS32)) ||
      view.U32(probe.PeHeaderOffset) != EFI_IMAGE_NT_SIGNATURE) {
    return 0;
  }

  gWatched = {file.data(), size, 0};
  for (UINT32 algorithm = HASHALG_SHA1; algorithm <= HASHALG_NONE; ++algorithm) {
    VERIFY_CONTEXT ctx = ImageSecurityHostImageContext(file.data(), size, &gCrypto);
    const BOOLEAN hashed = HashImage(ctx, algorithm);
    FUZZ_CHECK(!hashed || algorithm != HASHALG_NONE, "an image hashed without an algorithm");
    if (hashed) FUZZ_CHECK(ctx.DigestSize != 0 && ctx.DigestSize <= MAX_DIGEST_SIZE, "digest size out of range");
  }

  // The digest algorithm of a signature: the first certificate of the table, if any.
  const UINT32 dir = view.U16(probe.PeHeaderOffset + EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic)) ==
                             EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC
                         ? EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY])
                         : EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
  const UINT64 cert = view.U32(probe.PeHeaderOffset + dir);
  if (cert + 8 < size) {
    for (UINT32 algorithm : {0u, 1u, 2u, 3u, 7u}) {
      gWatched.signature_algorithm = algorithm;
      VERIFY_CONTEXT ctx = ImageSecurityHostImageContext(file.data(), size, &gCrypto);
      (void)HashImageForSignature(ctx, file.data() + cert + 8, size_t(size - cert - 8));
    }
  }
  gWatched = {};
  return 0;
}
