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
# the tool in /usr/local/bin; the installed copy names the tool where this
# build installs it.
set(kestrix_unit_source ${PROJECT_SOURCE_DIR}/examples/systemd/kestrix-index@.service)
file(READ ${kestrix_unit_source} kestrix_unit)
string(FIND "${kestrix_unit}" "ExecStart=/usr/local/bin/kestrix " kestrix_exec_start)
if(kestrix_exec_start LESS 0)
  message(FATAL_ERROR "${kestrix_unit_source}: ExecStart does not start /usr/local/bin/kestrix")
endif()
string(REPLACE "ExecStart=/usr/local/bin/kestrix " "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/kestrix " kestrix_unit
               "${kestrix_unit}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/systemd/kestrix-index@.service CONTENT "${kestrix_unit}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestrix_unit_source})
install(FILES ${PROJECT_BINARY_DIR}/systemd/kestrix-index@.service DESTINATION ${KESTRIX_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/kestrix.sysusers RENAME kestrix.conf
        DESTINATION ${KESTRIX_SYSUSERS_DIR})
