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
link_libraries(corvalen_build_policy)
