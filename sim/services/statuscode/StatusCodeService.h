// The platform's status-code path: EFI_STATUS_CODE_PROTOCOL for reporting and the
// report-status-code router (EFI_RSC_HANDLER_PROTOCOL) that hands every report to the
// registered handlers at their TPL. Every report is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/dxe/Platform.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace sim {

class StatusCodeService {
 public:
  struct Record {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    uint64_t at_ns;
  };

  explicit StatusCodeService(Platform& platform);
  ~StatusCodeService();
  StatusCodeService(const StatusCodeService&) = delete;
  StatusCodeService& operator=(const StatusCodeService&) = delete;
  static StatusCodeService* Current();

  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                    const EFI_GUID* caller_id, EFI_STATUS_CODE_DATA* data);
  EFI_STATUS Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
  EFI_STATUS Unregister(EFI_RSC_HANDLER_CALLBACK callback);

  const std::vector<Record>& Records() const { return records_; }
  size_t HandlerCount() const { return handlers_.size(); }
  nlohmann::json ReportJson() const;
  // The last report, or null.
  nlohmann::json LastJson() const;

 private:
  struct Handler {
    EFI_RSC_HANDLER_CALLBACK callback;
    EFI_TPL tpl;
    EFI_HANDLE image;  // the image that registered it: its code runs for that image
  };
  Platform& platform_;
  std::vector<Handler> handlers_;
  std::vector<Record> records_;
  EFI_RSC_HANDLER_PROTOCOL* router_ = nullptr;
  EFI_STATUS_CODE_PROTOCOL* reporter_ = nullptr;
};

}  // namespace sim
