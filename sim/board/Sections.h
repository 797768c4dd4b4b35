// The board file's sections, each owned by one platform area, and the one list of them
// a boot configures, runs and reports in.
#pragma once

#include <memory>
#include <vector>

#include "sim/board/BoardExtension.h"

namespace sim {

std::unique_ptr<BoardExtension> MakeCryptoSection();
std::unique_ptr<BoardExtension> MakeFlashSection();
std::unique_ptr<BoardExtension> MakeSecuritySection();
std::unique_ptr<BoardExtension> MakeSetupBootSection();

// Fresh instances of every area's section, in the order a boot configures them, runs
// their actions and writes their reports.
std::vector<std::unique_ptr<BoardExtension>> BoardSections();

}  // namespace sim
