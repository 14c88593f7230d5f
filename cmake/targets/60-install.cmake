# Installation: the executable, its read-only resources and a desktop entry. The packaged build
# (-DWRENFOLD_PACKAGED=ON) reads its resources from ${CMAKE_INSTALL_PREFIX}/share/wrenfold and
# writes its output to wrenfold.log in the data folder.
include(GNUInstallDirs)
set(WF_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(WF_RESOURCE_DIR ${CMAKE_INSTALL_PREFIX}/share/wrenfold)
configure_file(${CMAKE_SOURCE_DIR}/packaging/wrenfold.desktop.in ${CMAKE_BINARY_DIR}/wrenfold.desktop @ONLY)
if(TARGET wrenfold)
  install(TARGETS wrenfold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET wrenfold-cards)
  install(TARGETS wrenfold-cards RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/wrenfold)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/assets/icon.ico DESTINATION share/wrenfold/assets)
install(FILES ${CMAKE_BINARY_DIR}/wrenfold.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
