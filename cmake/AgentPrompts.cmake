# Compiles the agents' prompt texts (src/app/agents/prompts/*.md) into the
# generated header <zephra/agent_prompts.h>, byte for byte: each file becomes
# `zephra::agents::prompts::<file name>` (a std::string_view). The texts stay
# readable in the repository; editing one re-runs this step.

file(GLOB ZEPHRA_PROMPT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/agents/prompts/*.md)
list(FILTER ZEPHRA_PROMPT_FILES EXCLUDE REGEX "/README\\.md$")
list(SORT ZEPHRA_PROMPT_FILES)

set(_zp_text "// Generated from src/app/agents/prompts/*.md by CMake. Do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace zephra::agents::prompts {\n")
foreach(_zp_file ${ZEPHRA_PROMPT_FILES})
  get_filename_component(_zp_name ${_zp_file} NAME_WE)
  file(READ ${_zp_file} _zp_hex HEX)
  string(LENGTH "${_zp_hex}" _zp_len)
  math(EXPR _zp_size "${_zp_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _zp_bytes "${_zp_hex}")
  string(APPEND _zp_text "\ninline constexpr char ${_zp_name}_bytes[] = {${_zp_bytes} 0};\n")
  string(APPEND _zp_text "inline constexpr std::string_view ${_zp_name}{${_zp_name}_bytes, ${_zp_size}};\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zp_file})
endforeach()
string(APPEND _zp_text "\n}  // namespace zephra::agents::prompts\n")

# Rewrite only on change, so an unrelated re-configure rebuilds nothing.
set(_zp_out "${ZEPHRA_GENERATED_INCLUDE_DIR}/zephra/agent_prompts.h")
file(WRITE "${_zp_out}.tmp" "${_zp_text}")
configure_file("${_zp_out}.tmp" "${_zp_out}" COPYONLY)
