# Driver libraries: driver code (the support layer, lib/) that several deliverables link.
# Each is an INTERFACE library that carries its own sources and the libraries it builds
# on, so that a deliverable names only the libraries it uses:
#   - host leg: CMake itself compiles the INTERFACE_SOURCES into every target that links
#     the library (transitively), with the driver flags;
#   - firmware leg: efi_driver_library_sources() walks the same links at configure time
#     and hands the sources to efi_image().
# A library whose back end differs between the legs names the host-only sources under
# HOST_SOURCES and the firmware-only ones under EFI_SOURCES.
# A static library that links a driver library links it PRIVATE: its archive then holds
# the objects, and the targets that link the archive do not compile the sources again.

# driver_library(NAME SOURCES ... [HOST_SOURCES ...] [EFI_SOURCES ...] [LINKS lib ...])
function(driver_library name)
  cmake_parse_arguments(DLIB "" "" "SOURCES;HOST_SOURCES;EFI_SOURCES;LINKS" ${ARGN})
  foreach(part SOURCES HOST_SOURCES EFI_SOURCES)
    set(abs_${part})
    foreach(s ${DLIB_${part}})
      get_filename_component(a ${s} ABSOLUTE)
      list(APPEND abs_${part} ${a})
    endforeach()
  endforeach()
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE ${abs_SOURCES} ${abs_HOST_SOURCES})
  target_link_libraries(${name} INTERFACE ${DLIB_LINKS})
  set_target_properties(${name} PROPERTIES
    DRIVER_LIBRARY TRUE
    DRIVER_EFI_SOURCES "${abs_SOURCES};${abs_EFI_SOURCES}"
    DRIVER_LINKS "${DLIB_LINKS}")
  set_property(GLOBAL APPEND PROPERTY DRIVER_LIBRARY_HOST_SOURCES ${abs_SOURCES} ${abs_HOST_SOURCES})
endfunction()

# efi_driver_library_sources(OUT lib ...): the firmware leg's sources of the libraries and
# of everything they build on, each once; a library comes before those it builds on.
function(efi_driver_library_sources out)
  set(order)
  set(visited)
  # Iterative depth-first walk; a library is appended after everything it builds on and
  # the list is reversed at the end.
  list(REVERSE ARGN)
  foreach(root ${ARGN})
    set(stack ${root})
    while(stack)
      list(GET stack -1 top)
      if(NOT TARGET ${top})
        message(FATAL_ERROR "driver library ${top} is not defined (yet): its folder must come before its users")
      endif()
      get_target_property(is_driver_library ${top} DRIVER_LIBRARY)
      if(NOT is_driver_library)
        message(FATAL_ERROR "${top} is not a driver library (driver_library())")
      endif()
      get_target_property(links ${top} DRIVER_LINKS)
      set(pushed FALSE)
      if(NOT top IN_LIST visited)
        list(APPEND visited ${top})
      endif()
      foreach(l ${links})
        if(NOT l IN_LIST visited)
          list(APPEND stack ${l})
          set(pushed TRUE)
          break()
        endif()
      endforeach()
      if(NOT pushed)
        list(POP_BACK stack)
        if(NOT top IN_LIST order)
          list(APPEND order ${top})
        endif()
      endif()
    endwhile()
  endforeach()
  list(REVERSE order)
  set(sources)
  foreach(l ${order})
    get_target_property(s ${l} DRIVER_EFI_SOURCES)
    list(APPEND sources ${s})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Driver library sources are compiled in the folder of each target that links them;
# source properties are per folder, so the driver flags are set on them in every folder
# of the project once all folders are read.
function(_driver_library_flags)
  get_property(sources GLOBAL PROPERTY DRIVER_LIBRARY_HOST_SOURCES)
  if(NOT sources)
    return()
  endif()
  list(REMOVE_DUPLICATES sources)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    list(APPEND pending ${subs})
  endwhile()
  set_source_files_properties(${sources} DIRECTORY ${dirs} PROPERTIES COMPILE_OPTIONS "${DRIVER_HOST_FLAGS}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _driver_library_flags)
