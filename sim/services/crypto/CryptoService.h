// The platform crypto service (CryptoServicesProtocol) on OpenSSL 3: the digests of
// image regions and the Authenticode PKCS#7 work of image verification.
//
//   HashRegions        SHA-1/256/384/512 over the regions in list order.
//   CryptoHashSetProtocol (installed beside it): several of those digests in one pass
//                      over the regions.
//   Pkcs7Service 6     the digest algorithm of the signature's SpcIndirectDataContent.
//   Pkcs7Service 1     the signature is valid, its signer chains to the given db
//                      certificate (signer, intermediate or root) and the digest in the
//                      signed indirect data equals the image digest passed in.
//   Pkcs7Service 12    the signer's chain holds the given dbx certificate (or a chain
//                      certificate is issued by it), or, for a certificate-hash entry
//                      (48, 64 or 80 bytes: hash + EFI_TIME), the to-be-signed hash of a
//                      chain certificate equals the entry's hash.
//   Pkcs7Service 16    a timestamp countersignature (RFC 3161 or Authenticode) verifies
//                      through the given dbt certificate; the signing time in seconds
//                      since 1970 is returned through InOutSize.
//   Pkcs7Service 17/18 certificate lists (pool): the signer's chain, and the other
//                      certificates of the signature.
//   Pkcs7Service 0     releases what 17 and 18 handed out.
//
// Certificate validity periods are not checked: firmware has no trusted clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/dxe/Platform.h"
#include "uefi/Platform/CryptoServices.h"

namespace sim {

class CryptoService {
 public:
  explicit CryptoService(Platform& platform);
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  CRYPTO_SERVICES_PROTOCOL* Protocol() { return &instance_.protocol; }
  CRYPTO_HASH_SET_PROTOCOL* HashSet() { return &hash_set_.protocol; }
  // Installs the protocol and its hash-set companion on a new handle (once).
  EFI_HANDLE Install();

  // Calls per Pkcs7Service operation (index = operation number); calls that hash
  // regions (HashRegions and the hash set's HashRegions), and those of the hash set.
  const std::array<unsigned, 32>& Pkcs7Calls() const { return pkcs7_calls_; }
  unsigned HashCalls() const { return hash_calls_; }
  unsigned HashSetCalls() const { return hash_set_calls_; }
  // Certificates handed out by 17/18 and not yet released by operation 0.
  size_t HeldCertificates() const { return held_.size(); }

 private:
  struct Instance {
    CRYPTO_SERVICES_PROTOCOL protocol;
    CryptoService* self;
  };
  struct HashSetInstance {
    CRYPTO_HASH_SET_PROTOCOL protocol;
    CryptoService* self;
  };
  static EFI_STATUS EFIAPI Reserved(CRYPTO_SERVICES_PROTOCOL* This);
  static EFI_STATUS EFIAPI HashSetRegions(CRYPTO_HASH_SET_PROTOCOL* This, UINTN AlgorithmCount,
                                          const EFI_GUID* const* HashAlgorithms, UINTN RegionCount,
                                          VOID** RegionPointers, UINTN* RegionLengths, UINT8* const* Digests);
  static EFI_STATUS EFIAPI Pkcs7Service(CRYPTO_SERVICES_PROTOCOL* This, UINT8* SignedData, UINTN SignedDataSize,
                                        UINT8* CertData, UINTN CertSize, VOID** InOut, UINTN* InOutSize,
                                        UINT8 Operation, UINT32 Argument);
  static EFI_STATUS EFIAPI HashRegions(CRYPTO_SERVICES_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                       UINTN RegionCount, VOID** RegionPointers, UINTN* RegionLengths,
                                       UINT8* Digest);
  EFI_STATUS Pkcs7(const UINT8* signed_data, size_t signed_size, const UINT8* cert, size_t cert_size, VOID** in_out,
                   UINTN* in_out_size, UINT8 operation);
  EFI_STATUS CertificateList(const std::vector<std::vector<uint8_t>>& certs, VOID** in_out, UINTN* in_out_size);

  Platform& platform_;
  Instance instance_;
  HashSetInstance hash_set_;
  EFI_HANDLE handle_ = nullptr;
  std::array<unsigned, 32> pkcs7_calls_{};
  unsigned hash_calls_ = 0;
  unsigned hash_set_calls_ = 0;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> held_;
};

// Digest of data with an EFI_HASH_ALGORITHM_*_GUID; empty for an unknown algorithm.
std::vector<uint8_t> HashWith(const EFI_GUID& algorithm, const std::vector<std::pair<const void*, size_t>>& regions);
// Digests of the same data with each algorithm, in one pass over it; empty when an
// algorithm is unknown.
std::vector<std::vector<uint8_t>> HashWithEach(const std::vector<const EFI_GUID*>& algorithms,
                                               const std::vector<std::pair<const void*, size_t>>& regions);

}  // namespace sim
