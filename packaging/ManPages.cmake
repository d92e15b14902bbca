# Build rules for the documents that Debian ships compressed: man pages and
# the changelog. Included by the top-level CMakeLists.txt, so every folder can
# call these functions.
#
# Files are compressed at build time with `gzip -9n`: the header then holds
# no file name and no time stamp, so the same text always gives the same
# bytes (a reproducible package).
include(GNUInstallDirs)

# tavrel_gzip(<source> <output> [DEPENDS <file-or-target>...])
# Writes <output> as <source> compressed, as part of the default build.
# DEPENDS names what makes <source> when another folder's rule makes it.
function(tavrel_gzip source output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(output ${output} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source} ${arg_DEPENDS}
    COMMENT "Compressing ${name}"
    VERBATIM)
  file(RELATIVE_PATH target ${CMAKE_BINARY_DIR} ${output})
  string(MAKE_C_IDENTIFIER "gzip_${target}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# tavrel_install_man_page(<page> [DEPENDS <file-or-target>...])
# Compresses <page> (its name ends in the section: tavrel.1, tavrel-copy.1)
# and installs it to ${CMAKE_INSTALL_MANDIR}/man<section>, which puts it in
# `cmake --install` and in the .deb. <page> may be a file in the source tree,
# a configure_file() result, or the output of an add_custom_command() in the
# same folder (help2man); a page made in another folder also needs DEPENDS
# with the target that makes it.
function(tavrel_install_man_page page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  get_filename_component(name ${page} NAME)
  if(NOT name MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "tavrel_install_man_page: ${page} does not end in a section number")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  tavrel_gzip(${page} ${compressed} DEPENDS ${arg_DEPENDS})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
