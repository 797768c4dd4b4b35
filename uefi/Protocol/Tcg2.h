// EFI_TCG2_PROTOCOL (TCG EFI Protocol Specification, family 2.0): measurement and event
// logging through a TPM 2.0.
#pragma once

#include "uefi/IndustryStandard/Tcg.h"

// Declares the binary interface through which boot code asks firmware to measure data into a TPM
// and log it. A caller looks the protocol up by this GUID and calls through its table of function
// pointers, passing the table itself as This. To record a measurement it builds a packed,
// variable-length event and hands it to HashLogExtendEvent together with the data to hash. Both
// sides are built separately, so the static_asserts pin the sizes and offsets they must share.
inline constexpr EFI_GUID gEfiTcg2ProtocolGuid = {0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001U
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002U

// One bit per algorithm, so banks combine with OR: SHA-256 plus SHA-384 is 0x2 | 0x4 = 0x6.
#define EFI_TCG2_BOOT_HASH_ALG_SHA1 0x00000001U
#define EFI_TCG2_BOOT_HASH_ALG_SHA256 0x00000002U
#define EFI_TCG2_BOOT_HASH_ALG_SHA384 0x00000004U
#define EFI_TCG2_BOOT_HASH_ALG_SHA512 0x00000008U
#define EFI_TCG2_BOOT_HASH_ALG_SM3_256 0x00000010U

// HashLogExtendEvent flags.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ULL
// Has the data hashed as a PE/COFF image, by the Authenticode rules, instead of as a flat run of
// bytes.
#define PE_COFF_IMAGE 0x0000000000000010ULL

#define EFI_TCG2_EVENT_HEADER_VERSION 1

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Stays outside the pack(1) region, so natural alignment applies: the first three members take 5
// bytes, and padding puts HashAlgorithmBitmap at offset 8.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};

#pragma pack(push, 1)

// Needs the packing: 4 + 2 + 4 + 4 = 14 bytes, whereas natural alignment would move PCRIndex from
// offset 6 to 8.
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// Size covers the whole structure: Size, Header and the event data.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  // Placeholder for data that runs past the end of the struct; allocate for the real length.
  UINT8 Event[1];
};
static_assert(EFI_OFFSET_OF(EFI_TCG2_EVENT, Header) == 4);
static_assert(EFI_OFFSET_OF(EFI_TCG2_EVENT, Event) == 18);

// Use this instead of sizeof, which also counts the placeholder byte and gives 19. Ten bytes of
// event data make Size 18 + 10 = 28.
#define EFI_TCG2_EVENT_PREFIX_SIZE EFI_OFFSET_OF(EFI_TCG2_EVENT, Event)

#pragma pack(pop)

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL* This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   BOOLEAN* EventLogTruncated);
// Hashes DataToHashLen bytes at DataToHash with every active bank, extends
// EfiTcgEvent->Header.PCRIndex and logs the event (unless EFI_TCG2_EXTEND_ONLY).
typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT* EfiTcgEvent);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                                    UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                                    UINT8* OutputParameterBlock);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                                        UINT32* OperationPresent, UINT32* Response);

// Member order is the ABI: callers reach each function by its offset, so never reorder or insert.
// With 8-byte pointers the third entry sits at 16 and seven entries fill 56 bytes.
struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(EFI_OFFSET_OF(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
