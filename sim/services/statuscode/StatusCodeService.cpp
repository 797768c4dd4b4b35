/*
 * Receives status-code reports through the protocol functions, records them with a timestamp and
 * passes them to registered handlers. The protocol entry points carry no object pointer, so they
 * forward to the single live service held in gCurrent. Register ties a callback to a TPL and to
 * the image running at that time, and Report uses both when it calls the handler.
 */
#include "sim/services/statuscode/StatusCodeService.h"

#include <algorithm>
#include <cstring>

#include "sim/loader/ImageCall.h"

namespace sim {

namespace {

StatusCodeService* gCurrent;

EFI_STATUS EFIAPI ReportEntry(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  return gCurrent->Report(Type, Value, Instance, CallerId, Data);
}
EFI_STATUS EFIAPI RegisterEntry(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl) {
  return gCurrent->Register(Callback, Tpl);
}
EFI_STATUS EFIAPI UnregisterEntry(EFI_RSC_HANDLER_CALLBACK Callback) { return gCurrent->Unregister(Callback); }

}  // namespace

StatusCodeService::StatusCodeService(Platform& platform) : platform_(platform) {
  if (gCurrent != nullptr) throw std::logic_error("one status-code service at a time");
  gCurrent = this;
  // The router lives in boot services memory, while the reporter below is placed in runtime
  // services memory.
  router_ = static_cast<EFI_RSC_HANDLER_PROTOCOL*>(
      platform.Memory().AllocateInternal(EfiBootServicesData, sizeof(EFI_RSC_HANDLER_PROTOCOL)));
  router_->Register = RegisterEntry;
  router_->Unregister = UnregisterEntry;
  reporter_ = static_cast<EFI_STATUS_CODE_PROTOCOL*>(
      platform.Memory().AllocateInternal(EfiRuntimeServicesData, sizeof(EFI_STATUS_CODE_PROTOCOL)));
  reporter_->ReportStatusCode = ReportEntry;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  platform.BootServices()->InstallProtocolInterface(&h1, &gEfiRscHandlerProtocolGuid, EFI_NATIVE_INTERFACE, router_);
  platform.BootServices()->InstallProtocolInterface(&h2, &gEfiStatusCodeRuntimeProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    reporter_);
}

StatusCodeService::~StatusCodeService() { gCurrent = nullptr; }

StatusCodeService* StatusCodeService::Current() { return gCurrent; }

EFI_STATUS StatusCodeService::Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  // The callback alone identifies a handler: registering it again at another TPL is refused and
  // the first TPL stays.
  for (const auto& h : handlers_)
    if (h.callback == callback) return EFI_ALREADY_STARTED;
  // The image is captured now because a later report may come from a different one.
  handlers_.push_back({callback, tpl, platform_.CurrentImage()});
  return EFI_SUCCESS;
}

EFI_STATUS StatusCodeService::Unregister(EFI_RSC_HANDLER_CALLBACK callback) {
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Handler& h) { return h.callback == callback; });
  if (it == handlers_.end()) return EFI_NOT_FOUND;
  handlers_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS StatusCodeService::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID* caller_id, EFI_STATUS_CODE_DATA* data) {
  // Recorded before any handler runs, so a report made from inside a handler lands after the one
  // that caused it.
  records_.push_back({type, value, instance, platform_.Clock().NowNs()});
  // A handler may unregister itself (or another) while it runs: walk a snapshot and
  // skip the ones gone meanwhile.
  const std::vector<Handler> snapshot = handlers_;
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  for (const Handler& h : snapshot) {
    // The check is repeated before each call, since the previous handler may have changed the
    // list. A handler added during this report is not in the snapshot and first sees the next
    // report.
    bool still = std::any_of(handlers_.begin(), handlers_.end(),
                             [&](const Handler& x) { return x.callback == h.callback; });
    if (!still) continue;
    // Makes the registering image the current one for the duration of this loop pass.
    Platform::ImageScope scope(platform_, h.image);
    // The handler runs at its registered TPL; a report made above that level reaches it
    // at the level of the report, as nothing may lower the TPL.
    const EFI_TPL current = platform_.Events().CurrentTpl();
    // With a handler at TPL 8, a report at 4 raises to 8 and then returns to 4, while a report at
    // 16 calls it at 16. After boot services have exited, the TPL services are not used at all.
    if (current <= h.tpl && !platform_.BootServicesExited()) {
      EFI_TPL old = bs->RaiseTPL(h.tpl);
      CallImage(h.callback, type, value, instance, caller_id, data);
      bs->RestoreTPL(old);
    } else {
      CallImage(h.callback, type, value, instance, caller_id, data);
    }
  }
  return EFI_SUCCESS;
}

static nlohmann::json ToJson(const StatusCodeService::Record& r) {
  return {{"type", r.type}, {"value", r.value}, {"instance", r.instance}};
}

nlohmann::json StatusCodeService::ReportJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records_) out.push_back(ToJson(r));
  return out;
}

nlohmann::json StatusCodeService::LastJson() const {
  // With no records, back() would be undefined, so JSON null is returned instead.
  return records_.empty() ? nlohmann::json(nullptr) : ToJson(records_.back());
}

}  // namespace sim
