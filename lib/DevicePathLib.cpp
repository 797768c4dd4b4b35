#include "lib/DevicePathLib.h"

#include "support/MemoryLib.h"

static constexpr EFI_DEVICE_PATH_PROTOCOL kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                       {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};

VOID SetDevicePathEndNode(VOID* Node) { CopyMem(Node, &kEndNode, sizeof(kEndNode)); }

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) return FALSE;
  if (MaxSize == 0 || MaxSize > MAX_DEVICE_PATH_SIZE) MaxSize = MAX_DEVICE_PATH_SIZE;
  UINTN Offset = 0;
  const UINT8* Base = reinterpret_cast<const UINT8*>(DevicePath);
  for (;;) {
    if (MaxSize - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    const UINT8* Node = Base + Offset;
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MaxSize - Offset) return FALSE;
    if (IsDevicePathEnd(Node)) return Length == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? TRUE : FALSE;
    Offset += Length;
  }
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return 0;
  const UINT8* Node = reinterpret_cast<const UINT8*>(DevicePath);
  while (!IsDevicePathEnd(Node)) Node += DevicePathNodeLength(Node);
  return (UINTN)(Node - reinterpret_cast<const UINT8*>(DevicePath)) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (First == nullptr) First = &kEndNode;
  if (Second == nullptr) Second = &kEndNode;
  UINTN Size1 = GetDevicePathSize(First);
  UINTN Size2 = GetDevicePathSize(Second);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  UINTN Size = Size1 - sizeof(EFI_DEVICE_PATH_PROTOCOL) + Size2;
  if (Size > MAX_DEVICE_PATH_SIZE) return nullptr;
  auto* Path = static_cast<UINT8*>(AllocatePool(Size));
  if (Path == nullptr) return nullptr;
  CopyMem(Path, First, Size1 - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  CopyMem(Path + Size1 - sizeof(EFI_DEVICE_PATH_PROTOCOL), Second, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* DevicePathNode) {
  if (DevicePathNode == nullptr) return DuplicateDevicePath(DevicePath ? DevicePath : &kEndNode);
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > MAX_DEVICE_PATH_SIZE) return nullptr;
  // The node becomes a one-node path of its own, then the two paths are joined.
  auto* Temp = static_cast<UINT8*>(AllocatePool(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Temp == nullptr) return nullptr;
  CopyMem(Temp, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Temp + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL* Result =
      AppendDevicePath(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Temp));
  FreePool(Temp);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL* GetLastDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* Last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = DevicePath; !IsDevicePathEndType(Node);
       Node = NextDevicePathNode(Node)) {
    Last = Node;
  }
  return const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Last);
}

EFI_DEVICE_PATH_PROTOCOL* CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  auto* Node = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateZeroPool(NodeLength));
  if (Node == nullptr) return nullptr;
  Node->Type = NodeType;
  Node->SubType = NodeSubType;
  SetDevicePathNodeLength(Node, NodeLength);
  return Node;
}
