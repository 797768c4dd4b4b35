// Host-side reading of what VellmoorBootDriver leaves in variables: EFI_LOAD_OPTION
// contents (their file paths as text: sim/inspect/DevicePathText.h).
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

std::string Narrow(const std::u16string& text);

}  // namespace sim
