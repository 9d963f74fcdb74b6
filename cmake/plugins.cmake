# The platform plug-ins, and the registration tables and the texts generated from a dependency
# manifest.
#
# corvalen_plugin(IDENTIFIER) makes the plug-in `corvalen::plugin::IDENTIFIER` of the folder
# platform/plugins/IDENTIFIER/, whose plugin.hpp declares its service and names the plug-in
# `corvalen::plugins::<identifier, dots as underscores>::Plugin`, and whose service.txt words its
# service in one line, as the texts list it ("file picking"), and makes it known to the tables and
# the texts.
function(corvalen_plugin identifier)
  string(REPLACE "." "_" name "${identifier}")
  set(words "${CMAKE_CURRENT_SOURCE_DIR}/${identifier}/service.txt")
  if(NOT EXISTS "${words}")
    message(FATAL_ERROR "${words}: missing: the plug-in ${identifier} words its service there, in one line "
                        "as the texts list it (\"file picking\")")
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVALEN_PLUGIN_SERVICE_FILES "${words}")
  add_library(corvalen_plugin_${name} INTERFACE)
  add_library(corvalen::plugin::${identifier} ALIAS corvalen_plugin_${name})
  target_link_libraries(corvalen_plugin_${name} INTERFACE corvalen_platform_api)
  set_property(GLOBAL APPEND PROPERTY CORVALEN_PLUGINS "${identifier}")
endfunction()

# corvalen_plugin_table(TARGET MANIFEST FILE [KNOWN identifier... HEADER FILE])
#
# Generates TARGET's registration step and its table from the dependency manifest FILE at build
# time, and links the plug-ins it may list. KNOWN is the set of plug-ins the manifest may list, by
# default every plug-in made with corvalen_plugin, each declared by its own plugin.hpp; for others,
# HEADER is the one header that declares them all. Editing the manifest (or rebuilding the tool)
# regenerates the step; an output whose text stays the same keeps its time, so that nothing is
# compiled again for it. The generated source lives in the build tree only.
function(corvalen_plugin_table target)
  cmake_parse_arguments(ARG "" "MANIFEST;HEADER" "KNOWN" ${ARGN})
  cmake_path(ABSOLUTE_PATH ARG_MANIFEST BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set(header_arguments "")
  if(ARG_HEADER)
    set(header_arguments --header "${ARG_HEADER}")
  endif()
  if(NOT ARG_KNOWN)
    get_property(ARG_KNOWN GLOBAL PROPERTY CORVALEN_PLUGINS)
    foreach(identifier IN LISTS ARG_KNOWN)
      target_link_libraries(${target} PRIVATE corvalen::plugin::${identifier})
    endforeach()
  endif()
  set(known_arguments "")
  foreach(identifier IN LISTS ARG_KNOWN)
    list(APPEND known_arguments --known "${identifier}")
  endforeach()

  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_plugin_table.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND corvalen_plugin_table --manifest "${ARG_MANIFEST}" --output "${output}" ${header_arguments}
            ${known_arguments}
    DEPENDS "${ARG_MANIFEST}" corvalen_plugin_table
    COMMENT "Generating the plug-in registration of ${target} from ${ARG_MANIFEST}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

# corvalen_plugin_texts(MANIFEST FILE OUTPUTS VARIABLE FILL TEMPLATE OUTPUT [TEMPLATE OUTPUT]...)
#
# Fills each TEMPLATE into OUTPUT at build time, its `[[plugin-count]]` and `[[plugin-services]]`
# made from the plug-ins the manifest FILE lists and the service.txt of each (see
# tools/plugin_table/plugin_texts.hpp), and sets VARIABLE to the outputs. Editing the manifest, a
# plug-in's words or a template fills the texts again.
function(corvalen_plugin_texts)
  cmake_parse_arguments(ARG "" "MANIFEST;OUTPUTS" "FILL" ${ARGN})
  cmake_path(ABSOLUTE_PATH ARG_MANIFEST BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  get_property(identifiers GLOBAL PROPERTY CORVALEN_PLUGINS)
  get_property(files GLOBAL PROPERTY CORVALEN_PLUGIN_SERVICE_FILES)
  set(arguments --manifest "${ARG_MANIFEST}")
  foreach(identifier file IN ZIP_LISTS identifiers files)
    list(APPEND arguments --service "${identifier}" "${file}")
  endforeach()
  set(templates "")
  set(outputs "")
  while(ARG_FILL)
    list(POP_FRONT ARG_FILL template output)
    cmake_path(ABSOLUTE_PATH template BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    cmake_path(ABSOLUTE_PATH output BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND arguments --fill "${template}" "${output}")
    list(APPEND templates "${template}")
    list(APPEND outputs "${output}")
  endwhile()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND corvalen_plugin_texts ${arguments}
    DEPENDS "${ARG_MANIFEST}" ${files} ${templates} corvalen_plugin_texts
    COMMENT "Filling the texts that count and list the plug-ins of ${ARG_MANIFEST}"
    VERBATIM)
  set(${ARG_OUTPUTS} ${outputs} PARENT_SCOPE)
endfunction()
