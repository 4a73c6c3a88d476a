# Writes a C++ source that holds every built-in scene file as a raw string
# literal, so the programs find their scenes from any folder.
# Run in script mode: cmake -DOUTPUT=file.cpp -DSCENES="a.json|b.json" -P embed_scenes.cmake
set(_delimiter "brisel_scene")
set(_body "")
string(REPLACE "|" ";" SCENES "${SCENES}")
foreach(_file IN LISTS SCENES)
  get_filename_component(_name "${_file}" NAME_WE)
  file(READ "${_file}" _text)
  string(FIND "${_text}" ")${_delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file}: contains the raw-string delimiter )${_delimiter}\"")
  endif()
  string(APPEND _body "    {\"${_name}\", R\"${_delimiter}(${_text})${_delimiter}\"},\n")
endforeach()
set(_source "// Generated from the files in scenes/ when they change; do not edit.
#include \"sim/scene_file.h\"

namespace scene {

const std::vector<BuiltIn>& built_in_files() {
    static const std::vector<BuiltIn> files = {
${_body}    };
    return files;
}

}  // namespace scene
")
# Rewrite only on a change, so an unchanged scene set rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
  if(_old STREQUAL _source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${_source}")
