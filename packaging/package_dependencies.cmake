# Run by CPack before it makes a package: for the Debian package, sets its Depends field from what
# dpkg-shlibdeps finds the packaged binaries (CORVALEN_PACKAGED_BINARIES) to need.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(CORVALEN_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps reads the package's debian/control; an empty one serves.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
set(arguments "")
foreach(binary IN LISTS CORVALEN_PACKAGED_BINARIES)
  list(APPEND arguments "-e${binary}")
endforeach()
execute_process(COMMAND "${CORVALEN_DPKG_SHLIBDEPS}" -O ${arguments}
                WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE substitutions ERROR_VARIABLE warnings
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${warnings}")
endif()
string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${substitutions}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${substitutions}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
