# Host build: the same driver sources compiled for Linux. Each deliverable becomes a
# shared object with hidden visibility that exports only its entry point (and the hook
# through which the virtual platform attaches its hardware bus).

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
# exceptions, no RTTI, hidden symbols.
set(DRIVER_HOST_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
                      -fvisibility-inlines-hidden)

# host_driver(NAME SOURCES ...): an object library NAME_host (for tests that reach the
# driver's internals) and a loadable module NAME (lib NAME.so) for the virtual platform.
function(host_driver name)
  cmake_parse_arguments(HD "" "" "SOURCES" ${ARGN})
  add_library(${name}_host STATIC ${HD_SOURCES})
  target_compile_options(${name}_host PRIVATE ${DRIVER_HOST_FLAGS})
  target_link_libraries(${name}_host PUBLIC support_host)
  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/support/host/ImageExports.cpp)
  target_compile_options(${name} PRIVATE ${DRIVER_HOST_FLAGS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/host-images)
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_host support_host -Wl,--no-whole-archive
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/support/host/image.map -Wl,-Bsymbolic)
  # The sanitizer runtime comes from the process that loads the image.
  target_link_options(${name} PRIVATE -Wl,--allow-shlib-undefined)
endfunction()
