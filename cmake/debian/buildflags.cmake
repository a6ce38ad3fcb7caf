# The hardening flags that Debian builds its packages with, as dpkg-buildflags gives them with
# every hardening feature on (bindnow and fortify included), and none of its other flags: the
# build type still chooses optimisation and debug information. They go to every target defined so
# far (what the packages ship and what it is built from), not to the tests that come later. Left
# out under the sanitizers, which do not combine with _FORTIFY_SOURCE, and where no
# dpkg-buildflags is found.
find_program(VORN_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(VORN_DPKG_BUILDFLAGS)
if(VORN_DPKG_BUILDFLAGS AND NOT VORNSYSLOGCLIENT_SANITIZE AND NOT VORNSYSLOGCLIENT_BUILD_FUZZ)
  # vorn_hardening_flags(KIND OUT): what hardening=+all adds to KIND over hardening=-all.
  function(vorn_hardening_flags kind out)
    foreach(setting IN ITEMS +all -all)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${setting}
                ${VORN_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags_${setting} UNIX_COMMAND "${flags}")
    endforeach()
    list(REMOVE_ITEM flags_+all ${flags_-all})
    set(${out} ${flags_+all} PARENT_SCOPE)
  endfunction()
  vorn_hardening_flags(CPPFLAGS vorn_cppflags)
  vorn_hardening_flags(CFLAGS vorn_cflags)
  vorn_hardening_flags(CXXFLAGS vorn_cxxflags)
  vorn_hardening_flags(LDFLAGS vorn_ldflags)
  # Newer dpkg-buildflags (dpkg 1.22) also have stack clash and control flow protection in
  # hardening=+all; older ones lack them. (The second marks a binary only where the C library's
  # start files are marked too, which bookworm's are not.)
  include(CheckCXXCompilerFlag)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "VORN_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag} AND NOT flag IN_LIST vorn_cxxflags)
      list(APPEND vorn_cflags ${flag})
      list(APPEND vorn_cxxflags ${flag})
    endif()
  endforeach()
  # _FORTIFY_SOURCE needs an optimising build; elsewhere it only warns.
  list(TRANSFORM vorn_cppflags REPLACE "(.+)"
       "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:\\1>")
  list(TRANSFORM vorn_cflags REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:C>:\\1>")
  list(TRANSFORM vorn_cxxflags REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  set(vorn_dirs ${PROJECT_SOURCE_DIR})
  while(vorn_dirs)
    list(POP_FRONT vorn_dirs vorn_dir)
    get_property(vorn_subdirs DIRECTORY ${vorn_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND vorn_dirs ${vorn_subdirs})
    get_property(vorn_targets DIRECTORY ${vorn_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(vorn_target IN LISTS vorn_targets)
      get_target_property(vorn_type ${vorn_target} TYPE)
      if(vorn_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        target_compile_options(${vorn_target} PRIVATE ${vorn_cppflags} ${vorn_cflags}
                               ${vorn_cxxflags})
        if(NOT vorn_type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
          target_link_options(${vorn_target} PRIVATE ${vorn_ldflags})
        endif()
      endif()
    endforeach()
  endwhile()
endif()
