# wire/vocabulary.json → generated/wire/vocabulary.h: the words the application,
# its front end and the group server exchange, as C++ enumerations with their
# words. Written at configure time; a change to the JSON reconfigures.
set(TAMSELL_WIRE_JSON "${PROJECT_SOURCE_DIR}/wire/vocabulary.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAMSELL_WIRE_JSON}")
file(READ "${TAMSELL_WIRE_JSON}" wire_json)

# "game-running" → "GameRunning"
function(wire_enum_name word out)
  string(REPLACE "-" ";" parts "${word}")
  set(name "")
  foreach(p IN LISTS parts)
    string(SUBSTRING "${p}" 0 1 first)
    string(SUBSTRING "${p}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# One enumeration of a list's words, in the list's order, with word() and a
# list of every word.
function(wire_object key type out)
  string(JSON n LENGTH "${wire_json}" "${key}")
  math(EXPR last "${n} - 1")
  set(names "")
  set(words "")
  foreach(i RANGE ${last})
    string(JSON word GET "${wire_json}" "${key}" ${i} word)
    wire_enum_name("${word}" name)
    string(APPEND names "  ${name},\n")
    string(APPEND words "    \"${word}\",\n")
  endforeach()
  set(${out} "enum class ${type} {\n${names}};
inline constexpr std::array<std::string_view, ${n}> k${type}Words = {\n${words}};
constexpr std::string_view word(${type} v) { return k${type}Words[static_cast<size_t>(v)]; }
// The value a word names, if it names one.
constexpr std::optional<${type}> as${type}(std::string_view w) {
  for (size_t i = 0; i < k${type}Words.size(); i++) {
    if (k${type}Words[i] == w) return static_cast<${type}>(i);
  }
  return std::nullopt;
}
" PARENT_SCOPE)
endfunction()

wire_object(errors Code codes)
wire_object(statuses SaveStatus statuses)
wire_object(busy Busy busy)
wire_object(features Feature features)
string(JSON nops LENGTH "${wire_json}" operations)
math(EXPR lastop "${nops} - 1")
set(ops "")
foreach(i RANGE ${lastop})
  string(JSON op GET "${wire_json}" operations ${i})
  string(APPEND ops "    \"${op}\",\n")
endforeach()

set(wire_header "// Generated from wire/vocabulary.json by cmake/wire.cmake: edit that file, not this one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsell::wire {

// Refusal codes: an error's code word, which the front end reads to pick a remedy.
${codes}
// A world's row status.
${statuses}
// What a world is busy with.
${busy}
// What a group server offers (its hello's features).
${features}
// The UI service's operations.
inline constexpr std::array<std::string_view, ${nops}> kOperations = {
${ops}};

}  // namespace tamsell::wire
")
set(wire_out "${PROJECT_BINARY_DIR}/generated/wire/vocabulary.h")
# Rewritten only when it changes, so an unchanged vocabulary rebuilds nothing.
if(EXISTS "${wire_out}")
  file(READ "${wire_out}" wire_old)
else()
  set(wire_old "")
endif()
if(NOT wire_old STREQUAL wire_header)
  file(WRITE "${wire_out}" "${wire_header}")
endif()
add_library(tamsell_wire INTERFACE)
target_include_directories(tamsell_wire INTERFACE "${PROJECT_BINARY_DIR}/generated")
