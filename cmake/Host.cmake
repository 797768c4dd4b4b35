# Host build: the same driver sources compiled for Linux. Each deliverable becomes a
# shared object with hidden visibility that exports only its entry point, the hooks
# through which the virtual platform attaches its hardware bus, and its own host exports.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(HOST_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(HOST_SANITIZE_FLAGS)
if(DXESIM_SANITIZE)
  set(HOST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                          -fno-omit-frame-pointer)
endif()
add_compile_options(${HOST_WARNINGS} ${HOST_SANITIZE_FLAGS})
add_link_options(${HOST_SANITIZE_FLAGS})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include_directories(${PROJECT_SOURCE_DIR})

# Flags for code that is driver code (it is also built for the firmware images): no
# exceptions, no RTTI, hidden symbols. A halt or a reset ends an image by an exception
# the platform throws through the driver's frames, so they keep unwind tables (the x86-64
# default, stated so that no later flag drops it); the host callers' side of that path
# is sim/loader/ImageCall.h.
set(DRIVER_HOST_FLAGS -fno-exceptions -fasynchronous-unwind-tables -fno-rtti -fno-threadsafe-statics
                      -fvisibility=hidden -fvisibility-inlines-hidden)

# Symbols every host image exports: its entry point and the support layer's hooks through
# which the virtual platform attaches its bus and reads the support state.
set(HOST_IMAGE_EXPORTS _ModuleEntryPoint HostBusAttach HostSupportState)

# host_driver(NAME SOURCES ... [LIBRARIES lib ...] [EXPORTS sym ...]): a static library
# NAME_host (the driver with its libraries and the support layer, for tests that reach the
# driver's internals) and a loadable module NAME (NAME.so) for the virtual platform that
# exports HOST_IMAGE_EXPORTS and EXPORTS only.
function(host_driver name)
  cmake_parse_arguments(HD "" "" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  add_library(${name}_host STATIC ${HD_SOURCES})
  target_compile_options(${name}_host PRIVATE ${DRIVER_HOST_FLAGS})
  # PRIVATE: the libraries' sources are compiled into NAME_host and not again into the
  # targets that link it.
  target_link_libraries(${name}_host PRIVATE ${HD_LIBRARIES} support)

  set(exports)
  foreach(sym ${HOST_IMAGE_EXPORTS} ${HD_EXPORTS})
    string(APPEND exports "    ${sym};\n")
  endforeach()
  set(map ${PROJECT_BINARY_DIR}/host-images/${name}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n${exports}  local:\n    *;\n};\n" @ONLY)

  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/support/host/ImageExports.cpp)
  target_compile_options(${name} PRIVATE ${DRIVER_HOST_FLAGS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/host-images
                        LINK_DEPENDS ${map})
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_host -Wl,--no-whole-archive
                        -Wl,--version-script=${map} -Wl,-Bsymbolic)
  # The sanitizer runtime comes from the process that loads the image.
  target_link_options(${name} PRIVATE -Wl,--allow-shlib-undefined)
endfunction()
