// A host image is the driver's own objects linked into a shared object; the version
// script written for each image (host_driver() in cmake/Host.cmake) exports only its
// entry point, the support hooks and the image's own host exports, so four images in one
// process keep their own globals. This file holds no code of its own.
