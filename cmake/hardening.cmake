# The hardening Debian builds its packages with, for every target of the project: stack protector
# (strong), source fortification (which needs optimisation, so not in Debug builds), read-only
# relocations with binding at start (full RELRO), and position-independent executables. Control-
# flow protection is asked for as well, though Debian 12's start files carry no CET marks, so the
# linked objects cannot show it.
if(CORVALEN_HARDEN)
  add_compile_options(-fstack-protector-strong -fcf-protection)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()
