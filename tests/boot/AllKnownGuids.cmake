# Writes every GUID defined in uefi/ as {"gName", &gName} lines (OUTPUT), for the test
# that installs each of them from a board, and a depfile (DEPFILE) that names the headers
# it read, so that the build regenerates the list when a header changes or is added.
#   cmake -DUEFI_DIR=... -DOUTPUT=... -DDEPFILE=... -P AllKnownGuids.cmake
file(GLOB_RECURSE headers ${UEFI_DIR}/*.h)
list(SORT headers)
set(all_known_guids "")
foreach(header ${headers})
  file(STRINGS ${header} lines REGEX "inline constexpr EFI_GUID g[A-Za-z0-9_]+Guid")
  foreach(line ${lines})
    string(REGEX MATCH "g[A-Za-z0-9_]+Guid" name "${line}")
    string(APPEND all_known_guids "    {\"${name}\", &${name}},\n")
  endforeach()
endforeach()
# Rewritten only when the list changes, so that an unrelated header edit rebuilds nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${all_known_guids}")
string(REPLACE ";" " \\\n  " deps "${headers}")
file(WRITE ${DEPFILE} "${OUTPUT}: \\\n  ${deps}\n")
