// Shared helpers of the virtual-platform tests: a fixture owning one Platform, a log
// that notification functions append to, and a few GUIDs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/dxe/Platform.h"

namespace simtest {

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
inline constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

class PlatformTest : public ::testing::Test {
 protected:
  sim::Platform p;
  EFI_SYSTEM_TABLE* st = p.SystemTable();
  EFI_BOOT_SERVICES* bs = p.BootServices();
  EFI_RUNTIME_SERVICES* rt = p.RuntimeServices();

  // The TPL as RaiseTPL reports it.
  EFI_TPL CurrentTpl() {
    EFI_TPL t = bs->RaiseTPL(TPL_HIGH_LEVEL);
    bs->RestoreTPL(t);
    EXPECT_EQ(t, p.Events().CurrentTpl());
    return t;
  }
};

// A notification context: the function appends its tag and the TPL it ran at.
struct Note {
  std::vector<std::string>* log;
  std::string tag;
  EFI_BOOT_SERVICES* bs;
};

// Reads the TPL without calling RestoreTPL, which would itself dispatch.
inline VOID EFIAPI LogNotify(EFI_EVENT, VOID* ctx) {
  auto* n = static_cast<Note*>(ctx);
  n->log->push_back(n->tag + "@" + std::to_string(sim::Platform::Current().Events().CurrentTpl()));
}

inline VOID EFIAPI CountNotify(EFI_EVENT, VOID* ctx) { ++*static_cast<int*>(ctx); }

}  // namespace simtest
