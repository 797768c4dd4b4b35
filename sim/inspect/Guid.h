// GUIDs as text for host code: reports, board files, the command's output and tests.
// Comparison is uefi/Base.h's operator==.
#pragma once

#include <string>

#include "uefi/Base.h"

namespace sim {

// "7739F24C-93D7-11D4-9A3A-0090273FC14D": the registry form, upper-case hex, no braces.
std::string GuidText(const EFI_GUID& guid);
// The same for a GUID stored at `bytes` (16 bytes, the EFI_GUID layout, any alignment).
std::string GuidText(const void* bytes);

}  // namespace sim
