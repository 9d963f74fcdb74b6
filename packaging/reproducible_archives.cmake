# Run by CPack after it has made an archive and before it copies it out: makes the .deb or the
# tarball again from the staged tree (whose modes and times staged_tree.cmake has set), so that its
# bytes depend on the sources alone. What CPack writes also depends on the builder: the modes of
# the .deb's ar members follow the umask, its Installed-Size counts the size that the file system
# gives each folder, and the tarball lists the entries in the order the file system reads them.
#
# The .deb is made by dpkg-deb, with the control fields CPack wrote; the tarball by GNU tar, sorted
# by name, with root as owner, then by gzip without a name or time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set for the archives of ${CPACK_TEMPORARY_DIRECTORY}")
endif()
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one archive from CPack's ${CPACK_GENERATOR}, not: ${CPACK_PACKAGE_FILES}")
endif()
set(archive "${CPACK_PACKAGE_FILES}")
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Installed-Size as dpkg counts it: each file's size in KiB, rounded up, and one for every folder.
function(installed_size root out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" OR IS_SYMLINK "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${out} ${kib} PARENT_SCOPE)
endfunction()

# The package's own tree: the staged folders, beside a DEBIAN/ folder with CPack's control file and
# md5sums (written by CPack from the sorted file list, so already the same from build to build).
function(make_deb)
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/reproducible")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  file(GLOB tops LIST_DIRECTORIES true "${staged}/*")
  foreach(top IN LISTS tops)
    if(IS_DIRECTORY "${top}")
      cmake_path(GET top FILENAME name)
      file(RENAME "${top}" "${root}/${name}")
    endif()
  endforeach()
  installed_size("${root}" kib)
  file(MAKE_DIRECTORY "${root}/DEBIAN")
  file(CHMOD "${root}" "${root}/DEBIAN" PERMISSIONS ${folder_mode})

  file(READ "${staged}/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  string(STRIP "${control}" control)
  file(WRITE "${root}/DEBIAN/control" "${control}\n")
  file(COPY_FILE "${staged}/md5sums" "${root}/DEBIAN/md5sums")
  file(CHMOD "${root}/DEBIAN/control" "${root}/DEBIAN/md5sums" PERMISSIONS ${file_mode})

  set(compression xz)
  if(CPACK_DEBIAN_COMPRESSION_TYPE)
    set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
  endif()
  find_program(CORVALEN_DPKG_DEB dpkg-deb REQUIRED)
  file(REMOVE "${archive}")
  # One compression thread: the compressor's output may differ with the number of threads.
  execute_process(COMMAND "${CORVALEN_DPKG_DEB}" --root-owner-group --threads-max=1 "-Z${compression}"
                          --build "${root}" "${archive}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(make_tarball)
  cmake_path(GET staged FILENAME top)
  find_program(CORVALEN_TAR tar REQUIRED)
  find_program(CORVALEN_GZIP gzip REQUIRED)
  file(REMOVE "${archive}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C
                          "${CORVALEN_TAR}" --create --format=gnu --sort=name --owner=root:0 --group=root:0
                          "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --directory "${CPACK_TOPLEVEL_DIRECTORY}" --file=- "${top}"
                  COMMAND "${CORVALEN_GZIP}" -9 --no-name
                  OUTPUT_FILE "${archive}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  make_deb()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # rpmbuild made it from the staged tree in a form of its own already: its build instructions take the build
  # time and the files' times from SOURCE_DATE_EPOCH and names a fixed build host, and rpm 4.18
  # writes the rest (the changelog's times too) whatever the builder's umask, time zone and locale.
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  make_tarball()
else()
  message(FATAL_ERROR "no reproducible form of CPack's ${CPACK_GENERATOR} archive is known")
endif()
