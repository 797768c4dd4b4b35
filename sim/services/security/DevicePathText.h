// Device paths as text for reports, in the UEFI text form for the node kinds the
// security area uses (PciRoot, Pci, MemoryMapped, Sata, USB, MAC, HD, file paths, Fv,
// FvFile, Offset, VenMedia); other nodes print as Path(type,subtype,hex). A path that is
// not valid prints what could be read followed by "/<malformed>".
#pragma once

#include <string>
#include <vector>

#include "uefi/DevicePath.h"

namespace sim {

std::string DevicePathToText(const std::vector<uint8_t>& path);

}  // namespace sim
