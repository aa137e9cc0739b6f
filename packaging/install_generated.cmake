# Install-time part of packaging/CMakeLists.txt: writes the systemd unit with
# the paths of this installation, and creates the configuration in
# FERLUX_CONFIG_DIR from the examples, but only the files that do not exist
# yet: an operator's configuration is never overwritten. DESTDIR is honoured
# throughout (file(INSTALL) prepends it; the existence test adds it itself).

function(ferlux_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Installations into other places may run at the same time (the tests do):
# each writes its generated files in a directory of its own.
string(MD5 target_id "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(FERLUX_WORK_DIR "${FERLUX_WORK_DIR}/${target_id}")

ferlux_absolute(bindir "${FERLUX_BINDIR}")
ferlux_absolute(libexecdir "${FERLUX_LIBEXECDIR}")
ferlux_absolute(unitdir "${FERLUX_SYSTEMD_UNIT_DIR}")

# The unit in the source tree names the paths of an installation into /usr.
file(READ "${FERLUX_SOURCE_DIR}/ferlux.service" unit)
string(REPLACE "/usr/bin/ferlux" "${bindir}/ferlux" unit "${unit}")
string(REPLACE "/usr/libexec/ferlux/" "${libexecdir}/ferlux/" unit "${unit}")
string(REPLACE "/etc/ferlux/" "${FERLUX_CONFIG_DIR}/" unit "${unit}")
string(REPLACE "/var/lib/ferlux" "${FERLUX_STATE_DIR}" unit "${unit}")
file(WRITE "${FERLUX_WORK_DIR}/ferlux.service" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${FERLUX_WORK_DIR}/ferlux.service")

if(NOT FERLUX_INSTALL_CONFIG)
  return()
endif()

# Sets every statement of key (the first word of a line, in any case) to
# value, or appends one when there is none.
function(ferlux_set_key text_var key value)
  set(pattern "")
  string(LENGTH "${key}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${key}" ${i} 1 letter)
    string(TOLOWER "${letter}" lower)
    string(APPEND pattern "[${letter}${lower}]")
  endforeach()
  set(text "\n${${text_var}}")
  set(line_pattern "\n[ \t]*${pattern} [^\n]*")
  if(text MATCHES "${line_pattern}")
    string(REGEX REPLACE "${line_pattern}" "\n${key} ${value}" text "${text}")
  else()
    if(NOT text MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    string(APPEND text "${key} ${value}\n")
  endif()
  string(SUBSTRING "${text}" 1 -1 text)
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

set(etc "$ENV{DESTDIR}${FERLUX_CONFIG_DIR}")
if(EXISTS "${etc}/ferlux.cfg")
  message(STATUS "Kept: ${etc}/ferlux.cfg (already there)")
elseif(EXISTS "${FERLUX_EXAMPLES_DIR}/office.cfg")
  file(READ "${FERLUX_EXAMPLES_DIR}/office.cfg" config)
  ferlux_set_key(config RULES "${FERLUX_CONFIG_DIR}/rules.lst")
  ferlux_set_key(config STATFILE "${FERLUX_STATE_DIR}/ferlux.stat")
  file(WRITE "${FERLUX_WORK_DIR}/ferlux.cfg"
       "# Configuration of the ferlux service (see ferlux(8)), made from\n"
       "# ${CMAKE_INSTALL_PREFIX}/share/doc/ferlux/examples/office.cfg at installation.\n"
       "# Later installations leave this file as it is.\n"
       "${config}")
  file(INSTALL DESTINATION "${FERLUX_CONFIG_DIR}" TYPE FILE FILES "${FERLUX_WORK_DIR}/ferlux.cfg")
endif()
if(EXISTS "${etc}/rules.lst")
  message(STATUS "Kept: ${etc}/rules.lst (already there)")
elseif(EXISTS "${FERLUX_EXAMPLES_DIR}/office.lst")
  file(INSTALL DESTINATION "${FERLUX_CONFIG_DIR}" TYPE FILE FILES "${FERLUX_EXAMPLES_DIR}/office.lst"
       RENAME rules.lst)
endif()
