# Runs at install time (see install.cmake): writes the unit and the default
# configuration for the prefix being installed to, then installs them.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
# As GNUInstallDirs does: a system prefix keeps its configuration in /etc.
if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
elseif(IS_ABSOLUTE "${QM_SYSCONFDIR_REL}")
  set(sysconfdir "${QM_SYSCONFDIR_REL}")
else()
  set(sysconfdir "${prefix}/${QM_SYSCONFDIR_REL}")
endif()
set(QM_BINDIR "${prefix}/${QM_BINDIR_REL}")
set(QM_DOCDIR "${prefix}/${QM_DOCDIR_REL}")
set(QM_CONFDIR "${sysconfdir}/quillmoor")

# A folder of its own for each install: tests install the same build at once.
string(RANDOM LENGTH 12 stage_id)
set(QM_STAGE "${QM_STAGE}-${stage_id}")
file(MAKE_DIRECTORY "${QM_STAGE}")
configure_file("${QM_SOURCE_DIR}/deploy/quillmoor.service.in" "${QM_STAGE}/quillmoor.service" @ONLY)
# The example's configuration names its script relatively, for the source tree;
# installed, it names the installed script by its absolute path.
file(READ "${QM_SOURCE_DIR}/examples/config.xml" config)
string(REGEX REPLACE "<script path=\"[^\"]*\"" "<script path=\"${QM_CONFDIR}/inbox.lua\"" config "${config}")
file(WRITE "${QM_STAGE}/config.xml" "${config}")

file(INSTALL "${QM_STAGE}/quillmoor.service" DESTINATION "${prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${QM_STAGE}/config.xml" "${QM_SOURCE_DIR}/examples/inbox.lua" DESTINATION "${QM_CONFDIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${QM_STAGE}")
