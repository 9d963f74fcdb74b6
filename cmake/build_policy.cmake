# What every target of the project is built with, in one interface target that every target
# links (link_libraries, before any target is made): the warnings, and the hardening Debian builds
# its packages with. The hardening is a stack protector (strong), source fortification (which
# needs optimisation, so not in Debug builds), read-only relocations with binding at start (full
# RELRO), and position-independent code, executables included. Control-flow protection is asked
# for as well, though Debian 12's start files carry no CET marks, so the linked objects cannot
# show it.
add_library(corvalen_build_policy INTERFACE)
target_compile_options(corvalen_build_policy INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
                                                       -Wnon-virtual-dtor -Wold-style-cast -Werror=return-type)
if(CORVALEN_HARDEN)
  target_compile_options(corvalen_build_policy INTERFACE -fstack-protector-strong -fcf-protection)
  target_compile_definitions(corvalen_build_policy INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  target_link_options(corvalen_build_policy INTERFACE LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()

# The package build compiles with debug information, which the packages' own staging splits into
# the debug packages (packaging/staged_tree.cmake). The source and build folders are named in it,
# and in the build IDs it changes, as the folders of one release, so that a build from any folder
# gives the same bytes; the build folder is given last, as it lies inside the source folder and the
# compiler takes the last match.
if(CORVALEN_PACKAGE_DEBUG_INFO)
  set(CORVALEN_DEBUG_SOURCE_DIR "/usr/src/debug/corvalen-${PROJECT_VERSION}")
  target_compile_options(corvalen_build_policy INTERFACE -g "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=${CORVALEN_DEBUG_SOURCE_DIR}"
                                                          "-ffile-prefix-map=${PROJECT_BINARY_DIR}=${CORVALEN_DEBUG_SOURCE_DIR}/build")
endif()
link_libraries(corvalen_build_policy)
