# Run by CPack after it has made an archive and before it copies it out: makes the .deb or the
# tarball again from the staged tree (whose modes and times staged_tree.cmake has set), so that its
# bytes depend on the sources alone. What CPack writes also depends on the builder: the modes of
# the .deb's ar members follow the umask, its Installed-Size counts the size that the file system
# gives each folder, and the tarball lists the entries in the order the file system reads them.
#
# The .deb is made by dpkg-deb, with the control fields CPack wrote; the tarball by GNU tar, sorted
# by name, with root as owner, then by gzip without a name or time. Beside the .deb, dpkg-deb makes
# its dbgsym package as Debian's debhelper would, from the debug files staged_tree.cmake took out
# of the binaries.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set for the archives of ${CPACK_TEMPORARY_DIRECTORY}")
endif()
# rpmbuild makes the package and its -debuginfo package; the others make one archive.
set(expected 1)
if(CPACK_GENERATOR STREQUAL "RPM")
  set(expected 2)
endif()
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL expected)
  message(FATAL_ERROR "expected ${expected} archives from CPack's ${CPACK_GENERATOR}, not: ${CPACK_PACKAGE_FILES}")
endif()
list(GET CPACK_PACKAGE_FILES 0 archive)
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

# dpkg_deb(ROOT ARCHIVE): ROOT holds the tree and its DEBIAN/ folder.
function(dpkg_deb root archive)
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

  dpkg_deb("${root}" "${archive}")
endfunction()

function(control_field name out)
  file(STRINGS "${staged}/control" line REGEX "^${name}: " LIMIT_COUNT 1)
  string(REGEX REPLACE "^${name}: " "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The dbgsym package: the debug files under /usr/lib/debug/.build-id/, its documents' folder a link
# to the package's, and the control fields dh_strip writes for one, with the build IDs it holds.
# CPack does not know of it: it is written straight into the folder CPack copies the packages to.
function(make_dbgsym_deb)
  control_field(Package package)
  control_field(Version version)
  control_field(Architecture architecture)
  control_field(Maintainer maintainer)
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${package}" "${root}/usr/share/doc/${package}-dbgsym" SYMBOLIC)
  execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} "${root}/usr/share/doc"
                          "${root}/usr/share/doc/${package}-dbgsym" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${root}/usr/share" "${root}/usr/share/doc" PERMISSIONS ${folder_mode})
  file(GLOB_RECURSE debug_files RELATIVE "${root}" "${root}/usr/lib/debug/.build-id/*.debug")
  list(SORT debug_files)
  set(build_ids "")
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    string(REGEX REPLACE "^usr/lib/debug/\\.build-id/([0-9a-f]+)/([0-9a-f]+)\\.debug$" "\\1\\2" id "${file}")
    list(APPEND build_ids "${id}")
    file(MD5 "${root}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  if(NOT build_ids)
    message(FATAL_ERROR "no debug files in ${root}/usr/lib/debug/.build-id/")
  endif()
  list(SORT build_ids)
  list(JOIN build_ids " " build_ids)
  installed_size("${root}" kib)
  file(MAKE_DIRECTORY "${root}/DEBIAN")
  file(CHMOD "${root}/DEBIAN" PERMISSIONS ${folder_mode})
  file(WRITE "${root}/DEBIAN/control"
       "Package: ${package}-dbgsym
Source: ${package}
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${architecture}
Maintainer: ${maintainer}
Installed-Size: ${kib}
Depends: ${package} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${package}
Build-Ids: ${build_ids}
")
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${root}/DEBIAN/control" "${root}/DEBIAN/md5sums" PERMISSIONS ${file_mode})
  dpkg_deb("${root}" "${CPACK_PACKAGE_DIRECTORY}/${package}-dbgsym_${version}_${architecture}.deb")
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
  make_dbgsym_deb()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # rpmbuild made it from the staged tree in a form of its own already: its build instructions take the build
  # time and the files' times from SOURCE_DATE_EPOCH and names a fixed build host, and rpm 4.18
  # writes the rest (the changelog's times too) whatever the builder's umask, time zone and locale.
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  make_tarball()
else()
  message(FATAL_ERROR "no reproducible form of CPack's ${CPACK_GENERATOR} archive is known")
endif()
