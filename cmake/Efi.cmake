# Firmware image build: every source is compiled by clang for x86_64-unknown-windows as
# freestanding C++20 and the objects are linked by lld-link into a PE32+ image. The host
# compiler of the project is not involved, so one CMake tree builds both legs.

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_OUTPUT_DIR ${PROJECT_BINARY_DIR}/efi)
file(MAKE_DIRECTORY ${EFI_OUTPUT_DIR})

# Size first: -Os, and every function and datum in its own section so that the linker's
# /opt:ref drops what nothing references and /opt:icf folds identical code and constants.
set(EFI_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -mno-stack-arg-probe -mno-red-zone
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fms-extensions
  -Os -ffunction-sections -fdata-sections -g0 -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
  -DDXE_EFI_BUILD=1)

# efi_image(NAME SUBSYSTEM <efi_boot_service_driver|efi_application> SOURCES ...
#           [INCLUDES ...])
function(efi_image name)
  cmake_parse_arguments(EI "" "SUBSYSTEM" "SOURCES;INCLUDES" ${ARGN})
  set(objs)
  set(incs -I${PROJECT_SOURCE_DIR})
  foreach(i ${EI_INCLUDES})
    list(APPEND incs -I${i})
  endforeach()
  foreach(src ${EI_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${PROJECT_BINARY_DIR}/efi-obj/${name}/${flat}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/efi-obj/${name}
      COMMAND ${EFI_CLANG} ${EFI_CXX_FLAGS} ${incs} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI ${name}: ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${EFI_OUTPUT_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EI_SUBSYSTEM} /entry:_ModuleEntryPoint
            /nodefaultlib /dynamicbase /fixed:no /debug:none
            /opt:ref /opt:icf /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(${name}_efi ALL DEPENDS ${out})
endfunction()
