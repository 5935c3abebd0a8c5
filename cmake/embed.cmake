# Embedding a file's bytes into the binary as a generated C++ source.
#
# Included: tamsell_embed(OUTPUT <cpp> INPUT <file> NAMESPACE <ns> FUNCTION <name>
#                         [COMMAND <cmd...>] [DEPENDS <files...>] [COMMENT <text>])
# makes <cpp> (defining `std::string_view <ns>::<name>()` over the bytes of
# <file>) whenever one of DEPENDS changes, after running COMMAND (which makes
# <file>, for instance a bundler).
#
# Run as a script (cmake -DINPUT= -DOUTPUT= -DNAMESPACE= -DFUNCTION= -P embed.cmake)
# it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${INPUT}")
    message(FATAL_ERROR "embed: ${INPUT} is missing")
  endif()
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break every 8 bytes, to keep the lines short.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],))" "\\1\n" bytes "${bytes}")
  get_filename_component(name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}"
    "// Generated from ${name} by cmake/embed.cmake at build time: do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n\n"
    "namespace {\n"
    "// The bytes, and a 0 so that an empty file still makes an array.\n"
    "const unsigned char kBytes[] = {\n${bytes}0x00};\n"
    "}  // namespace\n\n"
    "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1}; }\n\n"
    "}  // namespace ${NAMESPACE}\n")
  return()
endif()

set(TAMSELL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tamsell_embed)
  cmake_parse_arguments(ARG "" "OUTPUT;INPUT;NAMESPACE;FUNCTION;COMMENT" "COMMAND;DEPENDS" ${ARGN})
  set(pre)
  if(ARG_COMMAND)
    set(pre COMMAND ${ARG_COMMAND})
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    ${pre}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${ARG_OUTPUT} -DNAMESPACE=${ARG_NAMESPACE}
            -DFUNCTION=${ARG_FUNCTION} -P ${TAMSELL_EMBED_SCRIPT}
    DEPENDS ${ARG_DEPENDS} ${TAMSELL_EMBED_SCRIPT}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
