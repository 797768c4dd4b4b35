// The board file's sections, each owned by one platform area, and the one list of them
// a boot configures, runs and reports in.
#pragma once

#include <memory>
#include <vector>

#include "sim/board/BoardSection.h"

namespace sim {

std::unique_ptr<BoardSection> MakeCryptoSection();
std::unique_ptr<BoardSection> MakeFlashSection();
std::unique_ptr<BoardSection> MakeSecuritySection();
std::unique_ptr<BoardSection> MakeSetupBootSection();

// Fresh instances of every area's section, in the order a boot configures them, runs
// their actions and writes their reports.
std::vector<std::unique_ptr<BoardSection>> BoardSections();

}  // namespace sim
