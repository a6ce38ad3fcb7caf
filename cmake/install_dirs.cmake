# Install directories, set before any install() rule: on a multiarch system (Debian) the
# libraries, the .pc files and the CMake package go to lib/<triplet>, whatever the prefix, so the
# packages and "cmake --install" put them where the system looks. Rules that name no component
# belong to the tool's package (the scripts and the service files go with the tool).
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib/<multiarch triplet> on this system)")
endif()
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tool)
