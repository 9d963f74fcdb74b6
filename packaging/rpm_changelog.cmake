# corvalen_rpm_changelog(DEBIAN_CHANGELOG OUTPUT RELEASE): writes the entries of the Debian
# changelog as the RPM build instructions' %changelog, newest first as there:
#
#   * Wed Dec 16 2026 The corvalen developers <developers@corvalen.org> - 0.1.0-1
#   - First release. ...
#     (continued)
#
# An entry's version gets the RPM release RELEASE unless it has a revision of its own.
function(corvalen_rpm_changelog debian output release)
  file(STRINGS "${debian}" lines)
  set(out "")
  set(version "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(version "${CMAKE_MATCH_1}")
      if(NOT version MATCHES "-")
        string(APPEND version "-${release}")
      endif()
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.*)  (.*)$")
      set(author "${CMAKE_MATCH_1}")
      # The day as rpm reads it, in English whatever the builder's locale.
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C date -u -d "${CMAKE_MATCH_2}" "+%a %b %d %Y"
                      OUTPUT_VARIABLE day OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      if(version STREQUAL "")
        message(FATAL_ERROR "${debian}: an entry's trailer '${line}' without its heading")
      endif()
      string(APPEND out "* ${day} ${author} - ${version}\n${items}\n")
      set(version "")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${debian}: a line that no changelog entry has: '${line}'")
    endif()
  endforeach()
  string(STRIP "${out}" out)
  string(REPLACE "%" "%%" out "${out}")  # rpmbuild would expand a macro
  file(WRITE "${output}" "${out}\n")
endfunction()
