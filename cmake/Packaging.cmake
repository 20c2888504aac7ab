# The packaging icons, made from the logo at build time, and the install layout: the launcher and
# its presence sidecar side by side (the launcher looks for the sidecar beside itself), the icons in
# the hicolor theme and a desktop entry.
include(GNUInstallDirs)

find_program(QM_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QM_PNG2ICNS png2icns REQUIRED)
find_program(QM_CONVERT convert REQUIRED)

set(QM_ICONS_DIR "${CMAKE_BINARY_DIR}/icons")
set(qm_logo "${CMAKE_SOURCE_DIR}/ui/src/assets/Logo.svg")
# In the application context's order.
set(qm_icons "${QM_ICONS_DIR}/32x32.png" "${QM_ICONS_DIR}/128x128.png" "${QM_ICONS_DIR}/128x128@2x.png"
             "${QM_ICONS_DIR}/icon.icns" "${QM_ICONS_DIR}/icon.ico")
add_custom_command(
  OUTPUT ${qm_icons}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QM_ICONS_DIR}"
  COMMAND "${QM_RSVG_CONVERT}" -w 32 -h 32 -o "${QM_ICONS_DIR}/32x32.png" "${qm_logo}"
  COMMAND "${QM_RSVG_CONVERT}" -w 128 -h 128 -o "${QM_ICONS_DIR}/128x128.png" "${qm_logo}"
  COMMAND "${QM_RSVG_CONVERT}" -w 256 -h 256 -o "${QM_ICONS_DIR}/128x128@2x.png" "${qm_logo}"
  COMMAND "${QM_PNG2ICNS}" "${QM_ICONS_DIR}/icon.icns" "${QM_ICONS_DIR}/32x32.png" "${QM_ICONS_DIR}/128x128.png"
          "${QM_ICONS_DIR}/128x128@2x.png" > /dev/null
  COMMAND "${QM_CONVERT}" "${QM_ICONS_DIR}/32x32.png" "${QM_ICONS_DIR}/128x128.png" "${QM_ICONS_DIR}/128x128@2x.png"
          "${QM_ICONS_DIR}/icon.ico"
  DEPENDS "${qm_logo}"
  COMMENT "Making the packaging icons from the logo"
  VERBATIM)
add_custom_target(packaging_icons ALL DEPENDS ${qm_icons})
# Whatever builds the launcher (scripts/run builds it alone) also makes the icons its install takes,
# as it makes the sidecar and the web process module beside it.
add_dependencies(quillmar-zerith-launcher packaging_icons)

install(TARGETS quillmar-zerith-launcher quillmar-discord-rpc RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# Found from the launcher's folder: beside "bin", whatever the system calls its library folder.
install(TARGETS quillmar-web-process LIBRARY DESTINATION "${QM_WEB_PROCESS_DIR}")
foreach(size 32x32 128x128)
  install(FILES "${QM_ICONS_DIR}/${size}.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME quillmar-zerith-launcher.png)
endforeach()
install(FILES "${QM_ICONS_DIR}/128x128@2x.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128@2/apps"
        RENAME quillmar-zerith-launcher.png)
# The desktop entry names the launcher by its installed path, which `cmake --install --prefix` may
# choose only at install time: so it is written straight to its destination then, and the install
# writes nothing into the build folder. Everything else the install takes, the build has made.
set(qm_desktop_template "${CMAKE_SOURCE_DIR}/cmake/quillmar-zerith-launcher.desktop.in")
install(CODE "
  set(QM_LAUNCHER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmar-zerith-launcher\")
  set(qm_desktop_entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/quillmar-zerith-launcher.desktop\")
  message(STATUS \"Installing: \${qm_desktop_entry}\")
  configure_file(\"${qm_desktop_template}\" \"\${qm_desktop_entry}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${qm_desktop_entry}\")
")
