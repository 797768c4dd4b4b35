// The protocols, GUIDs and records ImageSecurityDriver uses from the UEFI and PI
// specifications and from the platform; the virtual platform provides them.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/FirmwareVolume.h"
#include "uefi/Guids.h"
#include "uefi/Platform/DevicePathPolicy.h"
#include "uefi/Platform/FvDescriptorTable.h"
#include "uefi/Platform/MeasurementServices.h"
#include "uefi/Platform/PlatformPcd.h"
#include "uefi/Platform/SecurityHandler.h"
#include "uefi/Platform/VerificationReady.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/BlockIo2.h"
#include "uefi/Protocol/DeferredImageLoad.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/Security.h"
#include "uefi/Protocol/Security2.h"
#include "uefi/Protocol/SmmReadyToLock.h"
#include "uefi/Protocol/StatusCode.h"
#include "uefi/Protocol/Tcg.h"
#include "uefi/StatusCode.h"
#include "uefi/SystemTable.h"

// Offset of FvLength in the volume header.
#define EFI_FV_HEADER_FV_LENGTH_OFFSET EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)
