# corvalen_stamp_module(TARGET): stamps the module TARGET with its checksum each time it is linked,
# so that every module the build makes is one the host will load.
#
# The stamp is part of the link step, and the stamp tool is one of that step's inputs: a change to
# the tool or to the checksum code it is linked with (which the host shares) links and stamps every
# module again, so an incremental build never leaves a module whose stamp the new host refuses.
function(corvalen_stamp_module target)
  add_dependencies(${target} corvalen_module_stamp)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:corvalen_module_stamp>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND corvalen_module_stamp "$<TARGET_FILE:${target}>"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY CORVALEN_STAMPED_MODULES "$<TARGET_FILE:${target}>")
endfunction()

# The build tree's stamped_modules.txt lists every module the build stamps, one path a line, for the
# check that an incremental build stamped them all again.
function(corvalen_list_stamped_modules)
  get_property(modules GLOBAL PROPERTY CORVALEN_STAMPED_MODULES)
  list(JOIN modules "\n" lines)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/stamped_modules.txt" CONTENT "${lines}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL corvalen_list_stamped_modules)
