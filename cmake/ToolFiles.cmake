# The files installed with the kestrix tool beside those it prints itself:
# the manual page of the bin-description format, and the systemd unit of an
# index service with the account it runs as.
#
# The unit and the account go where systemd reads them under the prefix
# (/usr/local/lib/systemd/system and /usr/local/lib/sysusers.d for the
# default prefix); a distribution's package gives the directories of its own.
set(KESTRIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit of the index service is installed (relative: under the prefix)")
set(KESTRIX_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the systemd-sysusers entry of its account is installed (relative: under the prefix)")

configure_file(${PROJECT_SOURCE_DIR}/docs/kestrix-bin.5.in ${PROJECT_BINARY_DIR}/man/kestrix-bin.5 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/kestrix-bin.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# examples/systemd holds the unit as an administrator copies it by hand, with
# the tool in /usr/local/bin; the installed copy names the tool where it is
# installed, so it is written when the prefix is known: at install time
# ("cmake --install --prefix" may give another than the configured one).
set(kestrix_unit_source ${PROJECT_SOURCE_DIR}/examples/systemd/kestrix-index@.service)
set(kestrix_unit ${PROJECT_BINARY_DIR}/systemd/kestrix-index@.service)
file(READ ${kestrix_unit_source} kestrix_unit_text)
string(FIND "${kestrix_unit_text}" "\nExecStart=/usr/local/bin/kestrix " kestrix_exec_start)
if(kestrix_exec_start LESS 0)
  message(FATAL_ERROR "${kestrix_unit_source}: ExecStart does not start /usr/local/bin/kestrix")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestrix_unit_source})
install(CODE "
  set(kestrix_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${kestrix_bindir}\")
    set(kestrix_bindir \"\${CMAKE_INSTALL_PREFIX}/\${kestrix_bindir}\")
  endif()
  file(READ \"${kestrix_unit_source}\" kestrix_unit_text)
  string(REPLACE \"\nExecStart=/usr/local/bin/kestrix \" \"\nExecStart=\${kestrix_bindir}/kestrix \"
         kestrix_unit_text \"\${kestrix_unit_text}\")
  file(WRITE \"${kestrix_unit}\" \"\${kestrix_unit_text}\")")
install(FILES ${kestrix_unit} DESTINATION ${KESTRIX_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/kestrix.sysusers RENAME kestrix.conf
        DESTINATION ${KESTRIX_SYSUSERS_DIR})
