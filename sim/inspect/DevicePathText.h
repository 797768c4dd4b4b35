// Device paths as text for host code, in the UEFI text form, read within their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/DevicePath.h"

namespace sim {

// The nodes the security area uses (PciRoot, Pci, MemoryMapped, Sata, USB, MAC, HD, file
// paths, Fv, FvFile, Offset, VenMedia), other nodes as Path(type,subtype,hex); "End" for
// a path that is only an end node. A path that is not valid prints what could be read
// followed by "/<malformed>".
std::string DevicePathText(const std::vector<uint8_t>& path);

// The form reports give the file path of a load option: "Fv(8C8CE578-...)/FvFile(...)".
// Only Fv, FvFile and MemoryMapped nodes of their exact size are named, other nodes
// print as Path(type,subtype,hex); "<end>" for a path that is only an end node and
// "<invalid>" for a path that does not parse within its bytes.
std::string LoadOptionPathText(const std::vector<uint8_t>& path);

}  // namespace sim
