# corvalen_stamp_module(TARGET): stamps the module TARGET with its checksum each time it is linked,
# so that every module the build makes is one the host will load.
function(corvalen_stamp_module target)
  add_dependencies(${target} corvalen_module_stamp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND corvalen_module_stamp "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
