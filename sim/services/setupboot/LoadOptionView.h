// Host-side reading of what VellmoorBootDriver leaves in variables: EFI_LOAD_OPTION
// contents and device paths in their UEFI text form (for the nodes this area produces;
// other nodes print as Path(type,subtype,hex)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace sim {

struct LoadOptionView {
  uint32_t attributes = 0;
  std::u16string description;
  std::vector<uint8_t> file_path;  // the FilePathList
  std::vector<uint8_t> optional_data;
};

// nullopt when the bytes are not a valid EFI_LOAD_OPTION (description not terminated
// inside, file path list past the end or not ending with an end node).
std::optional<LoadOptionView> ParseLoadOption(const std::vector<uint8_t>& bytes);

// "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/FvFile(658D56F0-...)"; "<invalid>" for a
// path that does not parse within its bytes.
std::string DevicePathText(const std::vector<uint8_t>& path);
std::string GuidText(const EFI_GUID& guid);
std::string Narrow(const std::u16string& text);

}  // namespace sim
