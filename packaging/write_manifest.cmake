# Writes, last of the install, every file it put, relative to the prefix and the manifest
# itself among them, so that the uninstall removes exactly those whatever the build folder
# holds by then. The caller sets QUORLEN_MANIFEST, relative to the prefix.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(manifest "${root}/${QUORLEN_MANIFEST}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")
set(lines "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH relative "${root}" "${file}")
  list(APPEND lines "${relative}")
endforeach()
list(REMOVE_DUPLICATES lines)
list(JOIN lines "\n" text)
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${text}\n")
