# Run by CPack after it has installed the tree to be packaged and before it makes an archive of it:
# gives every entry the mode and the time a distribution's package gives it, whoever builds it and
# under whatever umask. Folders are 0755, the programs of a bin/ folder 0755, every other file 0644
# (the module too: the host maps it, nothing runs it), and each carries the time SOURCE_DATE_EPOCH
# gives, which package_config.cmake sets.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set for the staged tree ${CPACK_TEMPORARY_DIRECTORY}")
endif()

# The RPM package keeps the copyright and the license where RPM's packages keep them, under
# share/licenses/corvalen/ (the RPM's build instructions mark them %license); the changelog stays a document.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(share "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
  file(MAKE_DIRECTORY "${share}/licenses/corvalen")
  file(RENAME "${share}/doc/corvalen/copyright" "${share}/licenses/corvalen/copyright")
  file(COPY_FILE "${CPACK_RESOURCE_FILE_LICENSE}" "${share}/licenses/corvalen/LICENSE")
endif()

set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}" PERMISSIONS ${folder_mode})
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()  # a link has no mode of its own
  endif()
  cmake_path(GET entry PARENT_PATH parent)
  cmake_path(GET parent FILENAME parent_name)
  if(IS_DIRECTORY "${entry}" OR parent_name STREQUAL "bin")
    file(CHMOD "${entry}" PERMISSIONS ${folder_mode})
  else()
    file(CHMOD "${entry}" PERMISSIONS ${file_mode})
  endif()
endforeach()

# Install keeps the times of the sources, which are those of the checkout: set them all instead.
execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} "${CPACK_TEMPORARY_DIRECTORY}"
                        ${entries}
                COMMAND_ERROR_IS_FATAL ANY)
