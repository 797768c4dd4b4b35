// Test-only interfaces of the host build of ImageSecurityDriver (HostExports.cpp). They
// hand the tests verification contexts set up as the verification handler sets them up,
// so that the stages (the Authenticode hash, the database lookups) can be reached
// without writing the driver's state, and give read access to the verification
// services. Not part of the firmware image.
#pragma once

#if !defined(DXE_EFI_BUILD)
#include "security/Verification.h"

// A context for the image Image[0, Size) with the NT headers where its DOS header says
// (at the start without one) and Crypto as its crypto service. Nothing is checked: the
// stages check whatever they read.
VERIFY_CONTEXT ImageSecurityHostImageContext(const VOID* Image, UINTN Size, CRYPTO_SERVICES_PROTOCOL* Crypto);

// A context, without an image, whose digest state holds DigestSize bytes of Digest of
// type CertType, as if the image had hashed to them.
VERIFY_CONTEXT ImageSecurityHostDigestContext(const EFI_GUID* CertType, const UINT8* Digest, UINTN DigestSize,
                                              CRYPTO_SERVICES_PROTOCOL* Crypto);

// Host tests only: with Force, every later verification computes every image digest
// it may compare (SHA-256, SHA-384 and SHA-512, as if every database held lists of
// each), so that its outcome can be compared with that of the one-pass path.
VOID ImageSecurityHostForceEveryDigest(BOOLEAN Force);

// The verification services as the driver holds them.
const VERIFICATION_SERVICES& ImageSecurityHostServices();
#endif
