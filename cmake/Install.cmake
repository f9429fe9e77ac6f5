# Installing the system: `cmake --install <build> [--prefix P]`, DESTDIR honoured.
#
# The key table names the install folder /opt/tarsel (the programs, the engine, the
# key table) and machine-wide folders under /var/lib, /run and /etc, so /opt/tarsel is
# the default prefix; the service unit and the monitor's autostart entry go to the
# system's own folders whatever the prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/tarsel" CACHE PATH "Install folder" FORCE)
endif()
set(TARSEL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the daemon's service unit is installed")
set(TARSEL_XDG_AUTOSTART_DIR "/etc/xdg/autostart" CACHE PATH "Where the monitor's autostart entry is installed")

install(TARGETS TarselDaemon TarselMonitor RUNTIME DESTINATION bin)
# The engine's expected place (the key table's "ExecuterPath" and
# "ExecuterPathDedupVexlo"). What is installed there is the stand-in engine of
# tools/kovra; a real transfer engine replaces both files.
install(TARGETS kovra RUNTIME DESTINATION bin)
install(CODE "file(CREATE_LINK kovra \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kovra-dedup\" SYMBOLIC)")
install(FILES resources/Localizable.plist resources/MonitorMessages.plist DESTINATION resources)

set(TARSEL_INSTALL_BIN "${CMAKE_INSTALL_PREFIX}/bin")
configure_file(packaging/tarsel-daemon.service.in packaging/tarsel-daemon.service @ONLY)
configure_file(packaging/tarsel-monitor.desktop.in packaging/tarsel-monitor.desktop @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/tarsel-daemon.service" DESTINATION "${TARSEL_SYSTEMD_UNIT_DIR}")
install(FILES "${CMAKE_BINARY_DIR}/packaging/tarsel-monitor.desktop" DESTINATION "${TARSEL_XDG_AUTOSTART_DIR}")
