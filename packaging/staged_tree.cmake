# Run by CPack after it has installed the tree to be packaged and before it makes an archive of it:
# takes the binaries' debug information out into the debug package's tree and strips them, then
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

# The debug package's tree, beside the staged one, where reproducible_archives.cmake (the Debian
# package's) and the RPM's build instructions (the RPM's) take it from. The tarball has none: its
# binaries are the packages' own bytes, whose debug files either debug package holds.
set(debug_tree "")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(debug_tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(debug_tree "${CPACK_TOPLEVEL_DIRECTORY}/debuginfo")
endif()
if(debug_tree)
  file(REMOVE_RECURSE "${debug_tree}")
endif()
set_property(GLOBAL PROPERTY debuginfo_files "")

# The ELF objects of the staged tree, by their first bytes: the host and the module.
function(staged_objects out)
  file(GLOB_RECURSE files "${CPACK_TEMPORARY_DIRECTORY}/*")
  set(objects "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${file}")
      file(READ "${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND objects "${file}")
      endif()
    endif()
  endforeach()
  set(${out} "${objects}" PARENT_SCOPE)
endfunction()

function(build_id object out)
  execute_process(COMMAND "${CORVALEN_READELF}" --notes "${object}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${object} carries no build ID for its debug file to be found by")
  endif()
  set(${out} "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# Where the debug package keeps an object's debug information, by the object's path in the tree
# (usr/bin/corvalen) and its build ID (xx/yyyy): Debian's dbgsym packages keep a file under
# .build-id/; Fedora's and openSUSE's debuginfo packages keep it under the object's own path, with
# the package's version, release and architecture in its name, and link it from .build-id/.
function(keep_debug_information object build_id)
  set(debug "${debug_tree}/usr/lib/debug")
  set(by_build_id "${debug}/.build-id/${build_id}.debug")
  cmake_path(GET by_build_id PARENT_PATH folder)
  file(MAKE_DIRECTORY "${folder}")
  if(CPACK_GENERATOR STREQUAL "DEB")
    set(kept "${by_build_id}")
  else()
    file(RELATIVE_PATH path "${CPACK_TEMPORARY_DIRECTORY}" "${object}")
    set(kept "${debug}/${path}-${CPACK_PACKAGE_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}.${CPACK_RPM_PACKAGE_ARCHITECTURE}.debug")
    cmake_path(GET kept PARENT_PATH kept_folder)
    file(MAKE_DIRECTORY "${kept_folder}")
    file(RELATIVE_PATH target "${folder}" "${kept}")
    file(CREATE_LINK "${target}" "${by_build_id}" SYMBOLIC)
    set(listed "")
    foreach(entry IN ITEMS "${kept_folder}" "${folder}" "${kept}" "${by_build_id}")
      file(RELATIVE_PATH in_tree "${debug_tree}" "${entry}")
      if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        list(APPEND listed "%dir /${in_tree}")
      else()
        list(APPEND listed "/${in_tree}")
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY debuginfo_files ${listed})
  endif()
  execute_process(COMMAND "${CORVALEN_OBJCOPY}" --only-keep-debug --compress-debug-sections=zlib "${object}" "${kept}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Each object keeps its code, its dynamic symbols and its build ID, and loses its debug information
# and its symbol table, which the debug package holds.
staged_objects(objects)
if(NOT objects)
  message(FATAL_ERROR "no binaries in the staged tree ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(object IN LISTS objects)
  execute_process(COMMAND "${CORVALEN_READELF}" --section-headers "${object}" OUTPUT_VARIABLE sections
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "${object} has no debug information for the debug packages: build it with the "
                        "package preset (CORVALEN_PACKAGE_DEBUG_INFO)")
  endif()
  if(debug_tree)
    build_id("${object}" id)
    keep_debug_information("${object}" "${id}")
  endif()
  execute_process(COMMAND "${CORVALEN_STRIP}" "${object}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The RPM's debuginfo package owns its files and the folders that are its alone (not
# /usr/lib/debug/usr/bin/, which other packages' debug files share), in an order of their own.
if(CPACK_GENERATOR STREQUAL "RPM")
  get_property(listed GLOBAL PROPERTY debuginfo_files)
  list(FILTER listed EXCLUDE REGEX "^%dir /usr/lib/debug/usr/bin$")
  list(REMOVE_DUPLICATES listed)
  list(SORT listed)
  list(JOIN listed "\n" listed)
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/debuginfo.files" "${listed}\n")
endif()

set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# settle(TREE [PROGRAMS]): PROGRAMS gives the files of a bin/ folder the programs' mode; a debug
# file is data, whatever folder it mirrors.
function(settle tree)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  file(CHMOD "${tree}" PERMISSIONS ${folder_mode})
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      continue()  # a link has no mode of its own
    endif()
    cmake_path(GET entry PARENT_PATH parent)
    cmake_path(GET parent FILENAME parent_name)
    if(IS_DIRECTORY "${entry}" OR (ARGV1 STREQUAL "PROGRAMS" AND parent_name STREQUAL "bin"))
      file(CHMOD "${entry}" PERMISSIONS ${folder_mode})
    else()
      file(CHMOD "${entry}" PERMISSIONS ${file_mode})
    endif()
  endforeach()
  # Install keeps the times of the sources, which are those of the checkout: set them all instead.
  execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} "${tree}" ${entries}
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

settle("${CPACK_TEMPORARY_DIRECTORY}" PROGRAMS)
if(debug_tree)
  settle("${debug_tree}")
endif()
