# corvalen_plugin_table(TARGET MANIFEST FILE [KNOWN identifier...])
#
# Generates TARGET's registration step from the dependency manifest FILE at build time, and links
# the plug-ins it may list. KNOWN is the set of plug-ins the manifest may list (by default every
# plug-in made with corvalen_plugin). Editing the manifest regenerates the step; the generated
# source lives in the build tree only.
function(corvalen_plugin_table target)
  cmake_parse_arguments(ARG "" "MANIFEST" "KNOWN" ${ARGN})
  cmake_path(ABSOLUTE_PATH ARG_MANIFEST BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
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
    COMMAND corvalen_plugin_table --manifest "${ARG_MANIFEST}" --output "${output}" ${known_arguments}
    DEPENDS "${ARG_MANIFEST}" corvalen_plugin_table
    COMMENT "Generating the plug-in registration of ${target} from ${ARG_MANIFEST}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
