// The UEFI, PI and platform interfaces VellmoorBootDriver uses.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/DevicePathNodes.h"
#include "uefi/FirmwareVolume.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/Platform/PlatformFeatureRecord.h"
#include "uefi/Platform/PlatformPcd.h"
#include "uefi/Platform/VellmoorConsole.h"
#include "uefi/Platform/VellmoorControl.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/SimpleTextInEx.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/Protocol/UsbIo.h"
#include "uefi/SystemTable.h"
