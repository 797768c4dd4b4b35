// The platform interfaces SerialFlashDriver uses beyond the UEFI tables; the virtual
// platform provides them.
#pragma once

#include "uefi/Guids.h"
#include "uefi/Platform/BoardData.h"
#include "uefi/Platform/FlashDevice.h"
#include "uefi/Platform/ProtectedFlashService.h"
#include "uefi/Platform/SetupVariables.h"
#include "uefi/Protocol/PciEnumerationComplete.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/SmmBase2.h"
