# deliverable(NAME SOURCES ...): a driver built both ways: the firmware image
# build/efi/NAME.efi and the host image NAME.so (plus NAME_host for tests).
function(deliverable name)
  cmake_parse_arguments(DL "" "" "SOURCES" ${ARGN})
  set(abs)
  foreach(s ${DL_SOURCES})
    get_filename_component(a ${s} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  efi_image(${name} SUBSYSTEM efi_boot_service_driver
            SOURCES ${abs} ${SUPPORT_COMMON_SOURCES} ${SUPPORT_EFI_SOURCES})
  host_driver(${name} SOURCES ${abs})
endfunction()
