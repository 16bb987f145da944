# Writes the desktop entry for the prefix being installed to and installs it. Run by the
# install, so that `cmake --install --prefix` names the right program; the caller sets
# QUORLEN_DESKTOP_TEMPLATE and the identity values.

# The program's path as one quoted argument of Exec: inside the quotes ", `, $ and \ take a
# backslash, % is doubled, and the value's own escape doubles every backslash once more.
set(program "${CMAKE_INSTALL_PREFIX}/bin/quorlen")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(QUORLEN_EXEC "\"${quoted}\"")

# Written straight into the prefix: the install writes nothing into the build folder, which
# may be another user's.
file(READ "${QUORLEN_DESKTOP_TEMPLATE}" template)
string(CONFIGURE "${template}" entry @ONLY)
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
set(file "${destination}/${QUORLEN_IDENTIFIER}.desktop")
message(STATUS "Installing: ${file}")
file(MAKE_DIRECTORY "${destination}")
file(WRITE "${file}" "${entry}")
file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
