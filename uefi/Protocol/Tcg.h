// EFI_TCG_PROTOCOL (TCG EFI Protocol Specification for TPM 1.2): measurement and event
// logging through a TPM 1.2.
#pragma once

#include "uefi/IndustryStandard/Tcg.h"

inline constexpr EFI_GUID gEfiTcgProtocolGuid = {0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

struct TCG_VERSION {
  UINT8 Major;
  UINT8 Minor;
  UINT8 RevMajor;
  UINT8 RevMinor;
};

struct TCG_EFI_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  TCG_VERSION StructureVersion;
  TCG_VERSION ProtocolSpecVersion;
  UINT8 HashAlgorithmBitmap;
  BOOLEAN TPMPresentFlag;
  BOOLEAN TPMDeactivatedFlag;
};
static_assert(sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY) == 12);

struct EFI_TCG_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG_STATUS_CHECK)(EFI_TCG_PROTOCOL* This,
                                                 TCG_EFI_BOOT_SERVICE_CAPABILITY* ProtocolCapability,
                                                 UINT32* TCGFeatureFlags, EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
typedef EFI_STATUS(EFIAPI* EFI_TCG_HASH_ALL)(EFI_TCG_PROTOCOL* This, UINT8* HashData, UINT64 HashDataLen,
                                             TCG_ALGORITHM_ID AlgorithmId, UINT64* HashedDataLen,
                                             UINT8** HashedDataResult);
typedef EFI_STATUS(EFIAPI* EFI_TCG_LOG_EVENT)(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber,
                                              UINT32 Flags);
typedef EFI_STATUS(EFIAPI* EFI_TCG_PASS_THROUGH_TO_TPM)(EFI_TCG_PROTOCOL* This, UINT32 TpmInputParameterBlockSize,
                                                        UINT8* TpmInputParameterBlock,
                                                        UINT32 TpmOutputParameterBlockSize,
                                                        UINT8* TpmOutputParameterBlock);
// Hashes HashDataLen bytes at HashData into TCGLogData->Digest, extends
// TCGLogData->PCRIndex with it and appends the event to the log.
typedef EFI_STATUS(EFIAPI* EFI_TCG_HASH_LOG_EXTEND_EVENT)(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData,
                                                          UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                                          TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber,
                                                          EFI_PHYSICAL_ADDRESS* EventLogLastEntry);

struct EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK StatusCheck;
  EFI_TCG_HASH_ALL HashAll;
  EFI_TCG_LOG_EVENT LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
static_assert(EFI_OFFSET_OF(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 32);
static_assert(sizeof(EFI_TCG_PROTOCOL) == 40);
