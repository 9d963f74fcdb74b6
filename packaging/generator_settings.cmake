# Read by CPack before each generator runs (through package_config.cmake, which the build writes
# with CORVALEN_PACKAGE_DESCRIPTION_FILE and CORVALEN_PACKAGED_BINARIES set): what differs between
# the Debian package, the RPM package and the tarball.

# The description, in the control file's and the RPM build instructions' lines: package_description.txt as the
# build filled it with the plug-ins of the manifest.
file(READ "${CORVALEN_PACKAGE_DESCRIPTION_FILE}" CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)

if(CPACK_GENERATOR STREQUAL "TGZ")
  # The tarball unpacks into a folder of its own, which holds bin/, lib/ and share/ and runs from
  # wherever it is unpacked.
  set(CPACK_PACKAGE_FILE_NAME "corvalen-${CPACK_PACKAGE_VERSION}-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_PACKAGE_FILE_NAME "corvalen-${CPACK_PACKAGE_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}.x86_64")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  # The same words as the .deb's summary, begun with a capital as RPM's summaries are.
  string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
  string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")
  # rpmbuild cannot work in a top folder whose path has a space, and CPack makes that folder under
  # the package folder. Where its path has one, CPack is given the package folder through a link
  # from a temporary folder of its own (left behind, one link, as rpmbuild's logs are): the RPM
  # lands where the others do, and rpmbuild sees no space. What it writes names no folder.
  if(CPACK_PACKAGE_DIRECTORY MATCHES " ")
    execute_process(COMMAND mktemp -d -t corvalen-rpm.XXXXXX OUTPUT_VARIABLE spaceless
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(spaceless MATCHES " ")
      message(FATAL_ERROR "rpmbuild cannot work in ${CPACK_PACKAGE_DIRECTORY}, nor in the temporary "
                          "folder ${spaceless}: both paths have a space")
    endif()
    file(CREATE_LINK "${CPACK_PACKAGE_DIRECTORY}" "${spaceless}/package" SYMBOLIC)
    set(CPACK_PACKAGE_DIRECTORY "${spaceless}/package")
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/package_dependencies.cmake")
