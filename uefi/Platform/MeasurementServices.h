// MeasurementServicesProtocol: the platform's measurement service. It records images,
// and the partition tables of the disks they come from, in the TPM; which PCRs, event
// types and log records it produces is its own business. Its members take no interface
// pointer.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gMeasurementServicesProtocolGuid = {0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

// Both reserved arguments are 0. LinkTimeBase is the image base the image was linked
// for; ImageType its PE subsystem.
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICES_MEASURE_PE_IMAGE)(UINTN Reserved, VOID* ImageBuffer, UINTN ImageSize,
                                                                  UINT64 LinkTimeBase, UINT16 ImageType,
                                                                  UINTN Reserved2,
                                                                  EFI_DEVICE_PATH_PROTOCOL* FilePath);
// Member 1; not called by this platform's drivers.
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICES_RESERVED)(VOID);
// DiskDevicePath names a whole disk (the path up to, not including, a partition node);
// success means the disk was handled.
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICES_MEASURE_GPT)(EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath);

struct MEASUREMENT_SERVICES_PROTOCOL {
  MEASUREMENT_SERVICES_MEASURE_PE_IMAGE MeasurePeImage;
  MEASUREMENT_SERVICES_RESERVED Reserved;
  MEASUREMENT_SERVICES_MEASURE_GPT MeasureGpt;
};
static_assert(EFI_OFFSET_OF(MEASUREMENT_SERVICES_PROTOCOL, MeasureGpt) == 16);
static_assert(sizeof(MEASUREMENT_SERVICES_PROTOCOL) == 24);
