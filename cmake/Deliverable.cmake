# deliverable(NAME SOURCES ... [HOST_SOURCES ...] [LIBRARIES lib ...] [HOST_EXPORTS sym ...]):
# a driver built both ways: the firmware image build/efi/NAME.efi and the host image
# NAME.so (plus NAME_host for tests).
#   SOURCES       the driver's own sources, in both legs;
#   HOST_SOURCES  host-only translation units (test and report exports), host leg only;
#   LIBRARIES     the driver libraries (lib_*) the driver uses; what they build on and the
#                 support layer come with them;
#   HOST_EXPORTS  the host image's symbols besides those every image exports.
function(deliverable name)
  cmake_parse_arguments(DL "" "" "SOURCES;HOST_SOURCES;LIBRARIES;HOST_EXPORTS" ${ARGN})
  set(abs)
  foreach(s ${DL_SOURCES})
    get_filename_component(a ${s} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  efi_driver_library_sources(library_sources ${DL_LIBRARIES} support)
  efi_image(${name} SUBSYSTEM efi_boot_service_driver SOURCES ${abs} ${library_sources})
  host_driver(${name} SOURCES ${abs} ${DL_HOST_SOURCES} LIBRARIES ${DL_LIBRARIES}
              EXPORTS ${DL_HOST_EXPORTS})
endfunction()
