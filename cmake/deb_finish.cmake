# Runs after cpack built the packages (CPACK_POST_BUILD_SCRIPTS) and rebuilds them as debhelper
# would have made them:
# - Binaries are stripped of .comment and .note as dh_strip does (CPack's strip keeps them).
# - CPack gives every package that holds a library in /usr/lib a postinst and postrm that call
#   ldconfig; Debian packages use the ldconfig trigger instead (debian/lib/triggers), so the
#   two go.
# - The library package gets its symbols file, made by dpkg-gensymbols from debian/lib/symbols
#   (a symbol that is gone fails the build; one that is new gets this version), and is
#   Multi-Arch: same.
# - Every file a package installs under /etc is a conffile, so an admin's edits survive
#   upgrades; the list is made from the package's own files, whoever added them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(READ "${tree}/${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_VORN_STRIP} --remove-section=.comment
                                --remove-section=.note "${tree}/${file}" RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR "strip ${file} failed")
        endif()
      endif()
    endif()
  endforeach()

  if(name MATCHES "^libvornsyslogclient[0-9]+_")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "\nArchitecture: ([^\n]*)\n" "\nArchitecture: \\1\nMulti-Arch: same\n"
      control "\n${control}")
    string(SUBSTRING "${control}" 1 -1 control)
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    string(REGEX MATCH "\nPackage: ([^\n]*)" package "\n${control}")
    set(package "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\nVersion: ([^\n]*)" version "\n${control}")
    set(version "${CMAKE_MATCH_1}")
    file(GLOB libraries LIST_DIRECTORIES false "${tree}/usr/lib/*/lib*.so.*")
    set(library_options "")
    foreach(library IN LISTS libraries)
      if(NOT IS_SYMLINK "${library}")
        list(APPEND library_options "-e${library}")
      endif()
    endforeach()
    execute_process(COMMAND dpkg-gensymbols -p${package} -v${version} -P${tree} ${library_options}
                            -I${CPACK_VORN_SYMBOLS_FILE} -O${tree}/DEBIAN/symbols -c1 -q
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-gensymbols: symbols of ${CPACK_VORN_SYMBOLS_FILE} are gone")
    endif()
  endif()

  file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/etc/*")
  if(etc_files)
    list(SORT etc_files)
    list(TRANSFORM etc_files PREPEND "/")
    list(JOIN etc_files "\n" conffiles)
    file(WRITE "${tree}/DEBIAN/conffiles" "${conffiles}\n")
  endif()

  # The stripped files' sums.
  set(sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
