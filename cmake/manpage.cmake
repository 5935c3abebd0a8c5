# Manual pages made by help2man from a program's own --help and --version, so
# they never drift from what the program says. Release builds only (a
# development build's programs say "dev").
#
# Included, it defines tamsell_man_page(<target> <one-line description>): the
# gzipped page <target>.1.gz, remade whenever the program or the version
# changes, installed under share/man/man1.
# Run as a script, it makes one page:
#   cmake -DPROGRAM=... -DDESCRIPTION=... -DVERSION_FILE=.../version.cmake -DOUTPUT=....1.gz -P cmake/manpage.cmake

function(tamsell_man_page target description)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  find_program(HELP2MAN help2man)
  find_program(GZIP gzip)
  if(NOT HELP2MAN OR NOT GZIP)
    message(FATAL_ERROR "help2man and gzip make the manual pages; scripts/install-deps installs them")
  endif()
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${target}.1.gz")
  add_custom_command(
    OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" "-DDESCRIPTION=${description}"
            "-DVERSION_FILE=${TAMSELL_VERSION_DIR}/version.cmake" "-DOUTPUT=${page}"
            -P "${PROJECT_SOURCE_DIR}/cmake/manpage.cmake"
    DEPENDS ${target} "${TAMSELL_VERSION_DIR}/version.txt" "${PROJECT_SOURCE_DIR}/cmake/manpage.cmake"
    COMMENT "Making the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION share/man/man1)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include("${VERSION_FILE}")
  # The page's date is the commit's, so the same sources make the same page.
  set(ENV{SOURCE_DATE_EPOCH} "${TAMSELL_VERSION_EPOCH}")
  get_filename_component(name "${PROGRAM}" NAME)
  set(plain "${OUTPUT}.tmp")
  execute_process(COMMAND help2man --no-info --no-discard-stderr "--name=${DESCRIPTION}" "--output=${plain}" "${PROGRAM}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man couldn't make the manual page of ${name}")
  endif()
  execute_process(COMMAND gzip -9 -n -c "${plain}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
  file(REMOVE "${plain}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip couldn't compress the manual page of ${name}")
  endif()
endif()
