# orv_embed_texts(target namespace file...)
# Builds each file's bytes into target as `extern const std::string_view
# <namespace>::<file name without extension>`. The files stay readable in the
# source tree; a change to one re-runs the configure step.
function(orv_embed_texts target ns)
  set(out ${CMAKE_BINARY_DIR}/gen/${target}_texts.cpp)
  set(code "// Generated from the source tree by orv_embed_texts; do not edit.\n#include <string_view>\n\nnamespace ${ns} {\n")
  foreach(f ${ARGN})
    set(path ${CMAKE_SOURCE_DIR}/${f})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(FIND "${text}" ")orvtext\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${f} holds the raw-string end marker )orvtext\"")
    endif()
    get_filename_component(name ${f} NAME_WE)
    string(APPEND code "extern const std::string_view ${name};\nconst std::string_view ${name} = R\"orvtext(${text})orvtext\";\n")
  endforeach()
  string(APPEND code "}  // namespace ${ns}\n")
  # Written through a copy so that an unchanged text does not rebuild.
  file(WRITE ${out}.tmp "${code}")
  configure_file(${out}.tmp ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
