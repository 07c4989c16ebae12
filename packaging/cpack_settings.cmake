# The Debian package: norvane-files_VERSION_ARCH.deb, its version the project's, its
# dependencies those of the installed programs (dpkg-shlibdeps) plus fuse3 for fusermount3.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-files)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvane Files maintainers <maintainers@norvane-files.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS fuse3)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "FUSE mount of a local daemon's folder tree, fetched on demand")
# The summary is the first line of the description, the rest its long text.
set(CPACK_PACKAGE_DESCRIPTION "Norvane Files is a file-provider extension: the plug-in that shows a folder
tree owned by a local daemon and brings its files onto the disk only when
they are read.
.
This package holds norvane-files, which hosts the extension: a console that
calls it as a file-provider service would, and a FUSE mount that shows the
daemon's tree as a read-only folder, fetching the bytes of a file as programs
read them into a local cache. It also holds norvane-daemon, a reference daemon
serving a local folder, and systemd user units for both.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
