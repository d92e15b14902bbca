# Run by cpack once the files are installed into its staging folder, before
# it builds the package. CPACK_STRIP_FILES has already stripped the binaries
# with a plain `strip`; this removes what Debian's dh_strip removes besides:
# the .comment and .note sections (compiler versions, nothing a user needs).
if(NOT CPACK_TAVREL_STRIP)
  message(FATAL_ERROR "No strip program: set CMAKE_STRIP")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")  # "\x7fELF"
    execute_process(
      COMMAND ${CPACK_TAVREL_STRIP} --remove-section=.comment --remove-section=.note ${file}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Cannot strip ${file}")
    endif()
  endif()
endforeach()
