// Host build only. ClassifyImageOrigin is exported from the host image, so that the
// virtual platform can report the origin class of each image it loads through this
// driver; the test interfaces of HostExports.h are for tests that link the driver's
// host library.
#include "security/HostExports.h"

#include "support/MemoryLib.h"
#include "uefi/PeImage.h"

extern "C" __attribute__((visibility("default"))) UINT32 ImageSecurityClassifyImageOrigin(
    const EFI_DEVICE_PATH_PROTOCOL* File) {
  return ClassifyImageOrigin(File);
}

VERIFY_CONTEXT ImageSecurityHostImageContext(const VOID* Image, UINTN Size, CRYPTO_SERVICES_PROTOCOL* Crypto) {
  VERIFY_CONTEXT Ctx;
  ResetVerifyContext(Ctx, nullptr);
  Ctx.Crypto = Crypto;
  Ctx.Image = ByteView(Image, Size);
  if (Ctx.Image.Size() >= sizeof(EFI_IMAGE_DOS_HEADER) &&
      Ctx.Image.U16(EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_magic)) == EFI_IMAGE_DOS_SIGNATURE) {
    Ctx.PeHeaderOffset = Ctx.Image.U32(EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  Ctx.HaveNtHeaders = TRUE;
  return Ctx;
}

VERIFY_CONTEXT ImageSecurityHostDigestContext(const EFI_GUID* CertType, const UINT8* Digest, UINTN DigestSize,
                                              CRYPTO_SERVICES_PROTOCOL* Crypto) {
  VERIFY_CONTEXT Ctx;
  ResetVerifyContext(Ctx, nullptr);
  Ctx.Crypto = Crypto;
  if (DigestSize > sizeof(Ctx.Digest)) DigestSize = sizeof(Ctx.Digest);
  CopyMem(Ctx.Digest, Digest, DigestSize);
  Ctx.DigestSize = DigestSize;
  CopyGuid(&Ctx.DigestCertType, CertType);
  return Ctx;
}

VOID ImageSecurityHostForceEveryDigest(BOOLEAN Force) { gVerificationServices.ForceEveryDigest = Force; }

const VERIFICATION_SERVICES& ImageSecurityHostServices() { return gVerificationServices; }
