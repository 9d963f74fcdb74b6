# The platform plug-ins and the registration tables generated from a dependency manifest.
#
# corvalen_plugin(IDENTIFIER) makes the plug-in `corvalen::plugin::IDENTIFIER` of the folder
# platform/plugins/IDENTIFIER/, whose plugin.hpp declares its service and names the plug-in
# `corvalen::plugins::<identifier, dots as underscores>::Plugin`, and makes it known to the tables.
function(corvalen_plugin identifier)
  string(REPLACE "." "_" name "${identifier}")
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
