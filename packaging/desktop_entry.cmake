# Writes the desktop entry for the prefix being installed to and installs it. Run by the
# install, so that `cmake --install --prefix` names the right program; the caller sets
# QUORLEN_DESKTOP_TEMPLATE, QUORLEN_DESKTOP_FILE and the identity values.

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

configure_file("${QUORLEN_DESKTOP_TEMPLATE}" "${QUORLEN_DESKTOP_FILE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${QUORLEN_DESKTOP_FILE}")
