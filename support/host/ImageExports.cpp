// A host image is the driver's own objects linked into a shared object; the version
// script image.map exports only _ModuleEntryPoint and HostBusAttach from it, so four
// images in one process keep their own globals. This file holds no code of its own.
