// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI 1.8, volume 3): file-level access to a
// firmware volume.
#pragma once

#include "uefi/FirmwareVolume.h"

// Declares the binary interface for reaching files in a firmware volume by GUID name and sections
// by type and instance. GetNextFile walks the files and yields the names that ReadFile and
// ReadSection take. The state of that walk lives in a caller buffer, whose length comes from the
// KeySize field of the same structure. Calls go through the structure's function pointers with the
// structure itself as This, so field order and offsets are part of the contract, and the asserts
// at the end pin them.
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// CAP bits tell which states the volume can be switched to, STATUS bits which are in force now.
// Test EFI_FV2_READ_STATUS, not EFI_FV2_READ_ENABLED_CAP, to learn whether reads work at the
// moment.
#define EFI_FV2_READ_DISABLED_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLED_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLED_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLED_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
// A five-bit field, not a flag: mask it and shift right by 16 to get a power-of-two exponent.
// 0x00030000 gives 3, an alignment of 8 bytes.
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

// Also an exponent, but unshifted: 4 means 16 bytes.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001FU
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100U
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200U

// Zero, so compare a policy for equality; a bit test against it never matches.
#define EFI_FV_UNRELIABLE_WRITE 0x00000000U
#define EFI_FV_RELIABLE_WRITE 0x00000001U

// One element of the array given to WriteFile, which holds NumberOfFiles of them. A BufferSize of
// 0 asks for the named file to be deleted.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  // Narrower than the UINTN size that ReadFile returns, so check the range before copying one into
  // the other.
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// FvAttributes goes both ways: the wanted settings on input, the resulting ones on success.
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// With *Buffer NULL the volume allocates the buffer from pool; the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                             VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                             EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
// With *Buffer NULL the volume allocates the buffer from pool; the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
// Key is KeySize bytes of iteration state, zeroed by the caller before the first call.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                                 EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN BufferSize, const VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Six 8-byte pointers put this at 48; four bytes of padding follow, so ParentHandle starts at
  // 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
