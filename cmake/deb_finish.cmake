# Runs after cpack built the packages (CPACK_POST_BUILD_SCRIPTS) and rebuilds those it changes:
# - CPack gives every package that holds a library in /usr/lib a postinst and postrm that call
#   ldconfig; Debian packages use the ldconfig trigger instead (debian/lib/triggers), so the
#   two go.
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
  set(changed FALSE)
  if(name MATCHES "^libvornsyslogclient[0-9]+_")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    set(changed TRUE)
  endif()
  file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/etc/*")
  if(etc_files)
    list(SORT etc_files)
    list(TRANSFORM etc_files PREPEND "/")
    list(JOIN etc_files "\n" conffiles)
    file(WRITE "${tree}/DEBIAN/conffiles" "${conffiles}\n")
    set(changed TRUE)
  endif()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
      OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
