# Installs the desktop entry with an Exec line that works for the prefix being installed to.
# Set by the install(CODE) before it: TOLVANE_DESKTOP_SOURCE, TOLVANE_DESKTOP_STAGE,
# TOLVANE_BINDIR, TOLVANE_DATADIR (the GNU folders, relative to the prefix or absolute).

foreach(var BINDIR DATADIR)
  if(IS_ABSOLUTE "${TOLVANE_${var}}")
    set(${var} "${TOLVANE_${var}}")
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${TOLVANE_${var}}")
  endif()
endforeach()

if(BINDIR STREQUAL "/usr/bin" OR BINDIR STREQUAL "/usr/local/bin")
  set(exec "tolvane")
else()
  # Off the usual PATH: the full path, quoted as the desktop entry rules ask (", `, $ and \
  # escaped inside the quotes, then every \ doubled again as the value is a string, and % doubled
  # because Exec gives it a meaning of its own).
  set(exec "${BINDIR}/tolvane")
  if(exec MATCHES "%")
    # GLib looks for the program under the path before it undoes the %% escape, so GNOME would
    # drop the entry; the escaped form is still the one the rules define.
    message(WARNING "${exec} holds '%': desktops built on GLib will not list the desktop entry")
  endif()
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(exec "\"${exec}\"")
endif()

file(READ "${TOLVANE_DESKTOP_SOURCE}" entry)
string(REPLACE "\nExec=tolvane %u\n" "\nExec=${exec} %u\n" configured "${entry}")
if(configured STREQUAL entry AND NOT exec STREQUAL "tolvane")
  message(FATAL_ERROR "${TOLVANE_DESKTOP_SOURCE} has no line 'Exec=tolvane %u' to point at ${BINDIR}")
endif()
file(WRITE "${TOLVANE_DESKTOP_STAGE}/com.tolvane.desktop.desktop" "${configured}")
file(INSTALL DESTINATION "${DATADIR}/applications" TYPE FILE FILES "${TOLVANE_DESKTOP_STAGE}/com.tolvane.desktop.desktop")
