// The protocol layouts the firmware test application uses: the shared UEFI definitions.
#pragma once

#include "uefi/DevicePathNodes.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"
