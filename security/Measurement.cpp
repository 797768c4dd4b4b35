// The measurement handler: images from outside the trusted firmware are handed to the
// platform's measurement service, and before that the GPT of the disk an image's
// partition lies on. The file buffer comes from a disk, an option ROM or a load
// option, so every read of it is bounded by the file size.
#include "lib/DevicePathLib.h"
#include "lib/PeCoffLib.h"
#include "security/SecurityDriver.h"
#include "support/ByteView.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"

namespace {

constinit MEASUREMENT_SERVICES_PROTOCOL* mMeasurementServices = nullptr;

// The reader PeCoffLoaderGetImageInfo uses: only bytes inside the file buffer, whose
// view it is handed as FileHandle.
EFI_STATUS EFIAPI MeasureImageRead(VOID* FileHandle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const ByteView& File = *static_cast<const ByteView*>(FileHandle);
  if (File.Data() == nullptr || !File.Has(FileOffset, *ReadSize)) return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, File.At(FileOffset, *ReadSize), *ReadSize);
  return EFI_SUCCESS;
}

BOOLEAN PcdGetBool(UINTN TokenNumber) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, &Interface)) || Interface == nullptr) return FALSE;
  return static_cast<PCD_PROTOCOL*>(Interface)->GetBool(TokenNumber) ? TRUE : FALSE;
}

BOOLEAN IsProtocolPresent(const EFI_GUID* Guid) {
  VOID* Interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Interface)) ? FALSE : TRUE;
}

// Walks the partition nodes of DiskPath: each hard-drive node in turn is made the end
// of the path, and the first disk with block I/O whose GPT the service measures ends
// the walk.
VOID MeasureDiskOf(EFI_DEVICE_PATH_PROTOCOL* DiskPath) {
  for (EFI_DEVICE_PATH_PROTOCOL* Node = DiskPath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (!IsDevicePathNodeType(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    UINTN Length = DevicePathNodeLength(Node);
    Node->Type = END_DEVICE_PATH_TYPE;
    Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    SetDevicePathNodeLength(Node, sizeof(EFI_DEVICE_PATH_PROTOCOL));
    EFI_DEVICE_PATH_PROTOCOL* Cursor = DiskPath;
    EFI_HANDLE Disk = nullptr;
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Cursor, &Disk)) &&
        !EFI_ERROR(mMeasurementServices->MeasureGpt(DiskPath))) {
      return;
    }
    Node->Type = MEDIA_DEVICE_PATH;
    Node->SubType = MEDIA_HARDDRIVE_DP;
    SetDevicePathNodeLength(Node, Length);
  }
}

}  // namespace

EFI_STATUS EFIAPI MeasureImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy) {
  if (mMeasurementServices == nullptr) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gMeasurementServicesProtocolGuid, nullptr, &Interface)) ||
        Interface == nullptr) {
      mMeasurementServices = nullptr;
      return EFI_SUCCESS;
    }
    mMeasurementServices = static_cast<MEASUREMENT_SERVICES_PROTOCOL*>(Interface);
  }

  const ByteView View(FileBuffer, FileSize);
  PE_COFF_LOADER_IMAGE_CONTEXT Context;
  ZeroMem(&Context, sizeof(Context));
  Context.Handle = const_cast<ByteView*>(&View);
  Context.ImageRead = MeasureImageRead;
  EFI_STATUS Status = PeCoffLoaderGetImageInfo(&Context);
  if (EFI_ERROR(Status)) return Status;

  if (File != nullptr && ClassifyImageOrigin(File) == IMAGE_ORIGIN_FIRMWARE) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL* PathCopy = DuplicateDevicePath(File);
  if (FileBuffer != nullptr) {
    BOOLEAN TcgPresent = IsProtocolPresent(&gEfiTcgProtocolGuid);
    BOOLEAN MeasureGptSwitch = PcdGetBool(PCD_TOKEN_MEASURE_GPT);
    if (MeasureGptSwitch || TcgPresent) {
      EFI_DEVICE_PATH_PROTOCOL* DiskPath = DuplicateDevicePath(PathCopy);
      if (DiskPath != nullptr) {
        MeasureDiskOf(DiskPath);
        FreePool(DiskPath);
      }
    }
    (VOID) mMeasurementServices->MeasurePeImage(0, FileBuffer, FileSize, Context.ImageAddress, Context.ImageType, 0,
                                                PathCopy);
  }
  FreePool(PathCopy);
  return EFI_SUCCESS;
}
