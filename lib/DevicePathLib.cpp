/*
 * Walks, measures, copies and joins device paths, which are packed runs of variable-length nodes.
 * The walks here step with ReadDevicePathNode, and ValidDevicePathSize repeats that step up to the
 * end node. The copying and joining functions take their sizes from that result, so a path that
 * does not validate gives NULL and not a partial copy. New paths and nodes are pool memory for the
 * caller to free, while GetLastDevicePathNode points into the caller's own path.
 */
#include "lib/DevicePathLib.h"

#include "support/MemoryLib.h"

// The length is stored low byte first, so the four-byte node has {4, 0}. It also stands in for a
// NULL path when paths are joined.
static constexpr EFI_DEVICE_PATH_PROTOCOL kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                       {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};

VOID SetDevicePathEndNode(VOID* Node) { CopyMem(Node, &kEndNode, sizeof(kEndNode)); }

BOOLEAN ReadDevicePathNode(ByteReader& Reader, DevicePathNodeView* Node) {
  // The header is read through a copy of Reader, so a failure leaves Reader in place and Take
  // below still starts at the header.
  ByteReader Peek = Reader;
  EFI_DEVICE_PATH_PROTOCOL Header;
  if (!Peek.ReadStruct(&Header)) return FALSE;
  const UINTN Length = DevicePathNodeLength(&Header);
  // A zero length would keep a walk on the same node for ever.
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  ByteView Bytes;
  if (!Reader.Take(Length, &Bytes)) return FALSE;
  Node->Type = Header.Type;
  Node->SubType = Header.SubType;
  Node->Bytes = Bytes;
  return TRUE;
}

namespace {

// Size of the path, end node included, when it is valid within MaxSize bytes
// (0: MAX_DEVICE_PATH_SIZE); 0 when it is not.
UINTN ValidDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) return 0;
  if (MaxSize == 0 || MaxSize > MAX_DEVICE_PATH_SIZE) MaxSize = MAX_DEVICE_PATH_SIZE;
  ByteReader Reader(ByteView(DevicePath, MaxSize));
  DevicePathNodeView Node;
  while (ReadDevicePathNode(Reader, &Node)) {
    // An end-of-instance node does not stop the walk, so a path of several instances is measured
    // whole. A 12-byte node and its end node give 16.
    if (Node.IsEnd()) return Node.Bytes.Size() == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? (UINTN)Reader.Offset() : 0;
  }
  return 0;
}

}  // namespace

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINTN MaxSize) {
  return ValidDevicePathSize(DevicePath, MaxSize) != 0 ? TRUE : FALSE;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) { return ValidDevicePathSize(DevicePath, 0); }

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
  // First loses its end node and Second's closes the result: sizes 16 and 20 give 16 - 4 + 20 =
  // 32. A valid path has at least its end node, so the subtraction cannot wrap.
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
  // AppendDevicePath copied what it needed, so Temp goes whether or not the join worked.
  FreePool(Temp);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL* GetLastDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  const UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  ByteReader Reader(ByteView(DevicePath, Size));
  // Stays NULL when the path begins with an end node.
  const UINT8* Last = nullptr;
  DevicePathNodeView Node;
  while (ReadDevicePathNode(Reader, &Node) && !Node.IsEndType()) Last = Node.Bytes.Data();
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(Last));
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
