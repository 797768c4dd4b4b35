// EFI_FIRMWARE_MANAGEMENT_PROTOCOL (UEFI 2.10): reports and updates the
// firmware images of a device.
#pragma once

#include "uefi/Base.h"

// Defines how a device's firmware images are listed, read, checked and replaced. A caller first
// obtains the descriptors with GetImageInfo, picks an ImageIndex from them, and hands that index
// to the image functions; CheckImage can test a candidate before SetImage writes it. The
// descriptor has grown over several versions, so its reader depends on the version and stride
// returned with it.
inline constexpr EFI_GUID gEfiFirmwareManagementProtocolGuid = {0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};

// The newest layout declared here. A device may report a lower DescriptorVersion, and then the
// fields marked below as coming from later versions must not be read.
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 4

// AttributesSupported / AttributesSetting.
#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ULL
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ULL
#define IMAGE_ATTRIBUTE_UEFI_IMAGE 0x0000000000000010ULL
#define IMAGE_ATTRIBUTE_DEPENDENCY 0x0000000000000020ULL

// LastAttemptStatus.
#define LAST_ATTEMPT_STATUS_SUCCESS 0x00000000U
#define LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL 0x00000001U
#define LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES 0x00000002U
#define LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION 0x00000003U
#define LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT 0x00000004U
#define LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR 0x00000005U
#define LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC 0x00000006U
#define LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT 0x00000007U
#define LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES 0x00000008U

// Dependency expression of an image (descriptor version 4).
struct EFI_FIRMWARE_IMAGE_DEP {
  // Only the first byte of a variable-length expression; sizeof says nothing about its real
  // length.
  UINT8 Dependencies[1];
};

// Descriptors follow one another DescriptorSize bytes apart, which may exceed
// sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) in later descriptor versions.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  // Counts from 1, so it is one more than the descriptor's position in the returned array.
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16* ImageIdName;
  UINT32 Version;
  CHAR16* VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  // A bit here has meaning only when the same bit is set in AttributesSupported; a clear bit there
  // means the setting is unknown, not off.
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  // From descriptor version 2.
  UINT32 LowestSupportedImageVersion;
  // From descriptor version 3.
  UINT32 LastAttemptVersion;
  // Holds one of the LAST_ATTEMPT_STATUS values and belongs to the version in LastAttemptVersion,
  // which after a failed update can differ from the running Version.
  UINT32 LastAttemptStatus;
  // Tells apart identical devices that share an ImageTypeId; zero means that the device offers no
  // such number.
  UINT64 HardwareInstance;
  // From descriptor version 4.
  EFI_FIRMWARE_IMAGE_DEP* Dependencies;
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
// The GUID ends at byte 20, and the 8-byte alignment of ImageId adds four bytes of padding.
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Version) == 40);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, AttributesSupported) == 64);
// A version 1 descriptor ends here, at byte 88, so a loop stepping by sizeof (120) would land
// inside a later entry; step by the returned DescriptorSize.
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);

// Completion is a percentage up to 100. SetImage calls this while it works, and a caller that
// wants no reports passes NULL.
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(UINTN Completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

// With *ImageInfoSize too small (0 to ask): EFI_BUFFER_TOO_SMALL and the size needed.
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR* ImageInfo,
    UINT32* DescriptorVersion, UINT8* DescriptorCount, UINTN* DescriptorSize, UINT32* PackageVersion,
    CHAR16** PackageVersionName);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This,
                                                                       UINT8 ImageIndex, VOID* Image,
                                                                       UINTN* ImageSize);
// On failure AbortReason may receive a pool string, which the caller frees with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, const VOID* Image, UINTN ImageSize,
    const VOID* VendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16** AbortReason);
// The verdict on the image comes back in ImageUpdatable, so a successful return status alone does
// not mean that the image can be applied.
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This,
                                                                         UINT8 ImageIndex, const VOID* Image,
                                                                         UINTN ImageSize, UINT32* ImageUpdatable);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT32* PackageVersion, CHAR16** PackageVersionName,
    UINT32* PackageVersionNameMaxLen, UINT64* AttributesSupported, UINT64* AttributesSetting);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, const VOID* Image, UINTN ImageSize, const VOID* VendorCode,
    UINT32 PackageVersion, const CHAR16* PackageVersionName);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO SetPackageInfo;
};
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL) == 48);
