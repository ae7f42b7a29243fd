# nlohmann's json.hpp defines its value literal ("..."_json) inline, as a parse into nlohmann::json,
# a type this code does not use (Json is ordered_json). That body alone makes every file that
# includes the header instantiate the whole parser of that type at its end, even from a
# precompiled header, which is written before such instantiations: about 0.55 s of processor
# time and 40 MB in each of some three hundred compiled units. The build writes a copy of the
# package's json.hpp without it into the build folder, ahead of the package's on every include
# path; the header's other files are still the package's. Where the header does not read as
# expected (another release), the package's own is used unchanged.
set(corvanel_json_header "")
get_target_property(corvanel_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS corvanel_json_dirs)
  if(NOT corvanel_json_header AND EXISTS "${dir}/nlohmann/json.hpp")
    set(corvanel_json_header "${dir}/nlohmann/json.hpp")
  endif()
endforeach()

# What goes: from the value literal's comment up to the pointer literal's, and the value literal's
# using-declaration. The pointer literal stays: it builds a json_pointer from a string, which
# costs nothing, and tests use it.
set(corvanel_json_begin "/// @brief user-defined string literal for JSON values\n")
set(corvanel_json_end "/// @brief user-defined string literal for JSON pointer\n")
set(corvanel_json_using "    using nlohmann::literals::json_literals::operator \"\" _json;")
set(corvanel_json_text "")
if(corvanel_json_header)
  file(READ "${corvanel_json_header}" corvanel_json_text)
endif()
string(FIND "${corvanel_json_text}" "${corvanel_json_begin}" begin_at)
string(FIND "${corvanel_json_text}" "${corvanel_json_end}" end_at)
string(FIND "${corvanel_json_text}" "${corvanel_json_using}" using_at)
if(begin_at GREATER -1 AND end_at GREATER begin_at AND using_at GREATER end_at)
  string(SUBSTRING "${corvanel_json_text}" 0 ${begin_at} before)
  math(EXPR between_length "${using_at} - ${end_at}")
  string(SUBSTRING "${corvanel_json_text}" ${end_at} ${between_length} between)
  string(SUBSTRING "${corvanel_json_text}" ${using_at} -1 after)
  string(FIND "${after}" "\n" line_end)
  string(SUBSTRING "${after}" ${line_end} -1 after)
  set(corvanel_json_dir "${CMAKE_BINARY_DIR}/json_without_literals")
  set(corvanel_json_copy "// Written by the build from ${corvanel_json_header} (cmake/json_without_literals.cmake).\n${before}${between}${after}")
  # Written only when it changes, so that a reconfigure rebuilds nothing.
  set(corvanel_json_written "")
  if(EXISTS "${corvanel_json_dir}/nlohmann/json.hpp")
    file(READ "${corvanel_json_dir}/nlohmann/json.hpp" corvanel_json_written)
  endif()
  if(NOT corvanel_json_written STREQUAL corvanel_json_copy)
    file(WRITE "${corvanel_json_dir}/nlohmann/json.hpp" "${corvanel_json_copy}")
  endif()
  include_directories(BEFORE SYSTEM "${corvanel_json_dir}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${corvanel_json_header}")
else()
  message(STATUS "nlohmann/json.hpp: its value literal not found as expected; the header is used as it is")
endif()
