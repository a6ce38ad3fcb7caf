# Read by cpack for each package (CPACK_PROJECT_CONFIG_FILE): a version given on cpack's command
# line replaces the configured one in the packages' dependencies on each other too.
foreach(vorn_field IN ITEMS CPACK_DEBIAN_DEV_PACKAGE_DEPENDS CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS)
  string(REPLACE "(= ${CPACK_VORN_CONFIGURED_VERSION})" "(= ${CPACK_PACKAGE_VERSION})" ${vorn_field}
    "${${vorn_field}}")
endforeach()
