# Runs at install time (cmake --install, and CPack's install into its staging folder): writes
# the systemd user units with the programs' paths under the prefix of this install, so that
# --prefix and the package's /usr both give units that start the programs they install.
# Expects NORVANE_UNIT_SOURCES (the .service.in files) and NORVANE_UNIT_SCRATCH (a folder of the
# build tree) to be set.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(NORVANE_BINDIR "${prefix}/bin")
# One scratch folder per destination, so that installs into different places never meet.
string(SHA1 destination "$ENV{DESTDIR}${prefix}")
set(scratch "${NORVANE_UNIT_SCRATCH}/${destination}")
set(units)
foreach(source IN LISTS NORVANE_UNIT_SOURCES)
  get_filename_component(name "${source}" NAME_WLE)
  configure_file("${source}" "${scratch}/${name}" @ONLY)
  list(APPEND units "${scratch}/${name}")
endforeach()
file(INSTALL DESTINATION "${prefix}/lib/systemd/user" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${units})
file(REMOVE_RECURSE "${scratch}")
