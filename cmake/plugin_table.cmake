# corvalen_plugin_table(TARGET MANIFEST FILE [SERVICES SERVICES_TARGET] [KNOWN identifier...])
#
# Generates TARGET's registration step from the dependency manifest FILE at build time, and links
# the plug-ins it may list. KNOWN is the set of plug-ins the manifest may list (by default every
# plug-in made with corvalen_plugin). With SERVICES, the same run of the generator also writes the
# table of the plug-ins' services, built as the static library SERVICES_TARGET for checks to link.
# Editing the manifest regenerates both; the generated sources live in the build tree only.
function(corvalen_plugin_table target)
  cmake_parse_arguments(ARG "" "MANIFEST;SERVICES" "KNOWN" ${ARGN})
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
  set(outputs "${output}")
  set(services_arguments "")
  if(ARG_SERVICES)
    set(services "${CMAKE_CURRENT_BINARY_DIR}/${ARG_SERVICES}.cpp")
    list(APPEND outputs "${services}")
    set(services_arguments --services "${services}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND corvalen_plugin_table --manifest "${ARG_MANIFEST}" --output "${output}" ${services_arguments}
            ${known_arguments}
    DEPENDS "${ARG_MANIFEST}" corvalen_plugin_table
    COMMENT "Generating the plug-in registration of ${target} from ${ARG_MANIFEST}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  if(ARG_SERVICES)
    add_library(${ARG_SERVICES} STATIC "${services}")
    target_include_directories(${ARG_SERVICES} PUBLIC "${PROJECT_SOURCE_DIR}/client")
    target_link_libraries(${ARG_SERVICES} PUBLIC ${target})
  endif()
endfunction()
