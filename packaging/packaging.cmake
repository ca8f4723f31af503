# Debian packages, built with `cpack` in a build directory (packages/ there):
#   duzezoridu              the service, its shipped defaults, the systemd unit
#                           and the work directory /var/lib/duzezoridu
#   duzezoridu-battery-sim  the battery system simulator, for trying the
#                           service without hardware (never needed on a hub)
# A cross-build packages for its target (CPACK_DEBIAN_PACKAGE_ARCHITECTURE from
# the toolchain file), a native one for the build machine.

set(_duz_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_duz_work_dir /var/lib/duzezoridu)

# The shipped defaults live with the program's data; the work directory refers
# to them through a relative link, so the layout also holds in a root unpacked
# elsewhere (dpkg -x) and the defaults follow every upgrade.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/defaults/ DESTINATION share/duzezoridu/defaults COMPONENT service)
install(FILES ${_duz_pkg}/duzezoridu.service DESTINATION lib/systemd/system COMPONENT service)
install(DIRECTORY DESTINATION ${_duz_work_dir}/data COMPONENT service
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
file(CREATE_LINK ../../../usr/share/duzezoridu/defaults ${PROJECT_BINARY_DIR}/packaging/defaults SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/defaults DESTINATION ${_duz_work_dir} COMPONENT service)

if(TARGET battery-sim)
  install(TARGETS battery-sim RUNTIME DESTINATION bin COMPONENT sim)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duzezoridu)
set(CPACK_PACKAGE_VENDOR duzezoridu)
set(CPACK_PACKAGE_CONTACT "duzezoridu maintainers <${DUZ_AUTHOR_EMAIL}>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# One package per group; the service's own install rules carry no component
# name ("Unspecified") and belong to the service package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified service sim)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME duzezoridu)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "Home battery system bridge for the hub's message bus
Polls a home battery system (battery, inverter, solar inputs, grid
connection) over Modbus TCP and reports it on the home-automation hub's MQTT
message bus; answers the hub's discovery and app-management commands.
Runs as a systemd service in /var/lib/duzezoridu.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${_duz_pkg}/debian/postinst ${_duz_pkg}/debian/prerm ${_duz_pkg}/debian/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIM_PACKAGE_NAME duzezoridu-battery-sim)
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "Battery system simulator for duzezoridu
A Modbus TCP server standing in for the home battery system, for tests,
demonstrations and trying the service without hardware.")

include(CPack)
cpack_add_component_group(service)
cpack_add_component_group(sim)
cpack_add_component(Unspecified GROUP service)
cpack_add_component(service GROUP service)
cpack_add_component(sim GROUP sim)
