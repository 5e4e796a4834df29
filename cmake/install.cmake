# Install rules (Linux): `cmake --install build --prefix /usr` gives
#   bin/quillmoor
#   lib/systemd/system/quillmoor.service     (the unit, not enabled)
#   /etc/quillmoor/config.xml, inbox.lua     (the example as default configuration;
#                                             <prefix>/etc/quillmoor for another prefix)
#   share/doc/quillmoor/README.md, examples/ (the example as shipped in the source tree)
include(GNUInstallDirs)

install(TARGETS quillmoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/config.xml examples/inbox.lua DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit and the default configuration name absolute paths under the prefix,
# which `cmake --install --prefix` may change after configuring: they are
# written at install time.
install(CODE "
  set(QM_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(QM_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
  set(QM_DOCDIR_REL \"${CMAKE_INSTALL_DOCDIR}\")
  set(QM_SYSCONFDIR_REL \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(QM_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_configured.cmake)
