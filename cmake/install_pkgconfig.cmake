# Runs at install time, after install.cmake has set vorn_pc_templates and vorn_pc_libdir: writes
# each .pc file with the prefix of this install. Writing into the install tree rather than the
# build tree lets two installs with different prefixes run at once.
set(vorn_pc_dir "${vorn_pc_libdir}/pkgconfig")
if(NOT IS_ABSOLUTE "${vorn_pc_dir}")
  set(vorn_pc_dir "${CMAKE_INSTALL_PREFIX}/${vorn_pc_dir}")
endif()
foreach(vorn_pc_template IN LISTS vorn_pc_templates)
  get_filename_component(vorn_pc_name "${vorn_pc_template}" NAME_WLE)
  file(READ "${vorn_pc_template}" vorn_pc_text)
  string(REPLACE "%INSTALL_PREFIX%" "${CMAKE_INSTALL_PREFIX}" vorn_pc_text "${vorn_pc_text}")
  set(vorn_pc_path "$ENV{DESTDIR}${vorn_pc_dir}/${vorn_pc_name}")
  message(STATUS "Installing: ${vorn_pc_path}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${vorn_pc_dir}")
  file(WRITE "${vorn_pc_path}" "${vorn_pc_text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vorn_pc_path}")
endforeach()
