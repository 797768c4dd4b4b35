/*
 * Collects new section objects in a local vector and hands it to the caller, who then owns them.
 */
#include "sim/board/Sections.h"

namespace sim {

std::vector<std::unique_ptr<BoardSection>> BoardSections() {
  std::vector<std::unique_ptr<BoardSection>> sections;
  sections.push_back(MakeCryptoSection());
  sections.push_back(MakeFlashSection());
  sections.push_back(MakeSecuritySection());
  sections.push_back(MakeSetupBootSection());
  return sections;
}

}  // namespace sim
