# The installed layout: programs in bin/, the libraries the engine loads at run time in lib/vek/
# (found from the executable's own path), the plug-in interface in include/vek/ with its
# pkg-config file, the man page, the documents and the example patches. CPack makes a Debian
# package of the same tree.
set(VEK_VERSION 145)

foreach(program vek-engine vek-studio vek-plugin-host)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET vek_mpglib)
  install(TARGETS vek_mpglib LIBRARY DESTINATION lib/vek)
endif()
install(DIRECTORY DESTINATION lib/vek/plugins)

# The plug-in interface keeps its in-tree paths under include/vek/, so that a plug-in includes
# "ext/plugin_api.h" alike in the tree and against an installation.
install(FILES ext/plugin_api.h DESTINATION include/vek/ext)
install(FILES engine/patch_object.h engine/failure.h DESTINATION include/vek/engine)
configure_file(docs/vek-plugin.pc.in ${CMAKE_BINARY_DIR}/vek-plugin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vek-plugin.pc DESTINATION lib/pkgconfig)

# The man page is made from the program's own --help and --version, so it cannot fall behind.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(VEK_MAN_PAGE ${CMAKE_BINARY_DIR}/vek-engine.1)
  add_custom_command(
    OUTPUT ${VEK_MAN_PAGE}
    COMMAND ${HELP2MAN} --no-info --section=1 --include=${CMAKE_SOURCE_DIR}/docs/vek-engine.h2m
            --output=${VEK_MAN_PAGE} $<TARGET_FILE:vek-engine>
    DEPENDS vek-engine ${CMAKE_SOURCE_DIR}/docs/vek-engine.h2m
    COMMENT "Writing the man page of vek-engine")
  add_custom_target(vek-man ALL DEPENDS ${VEK_MAN_PAGE})
  install(FILES ${VEK_MAN_PAGE} DESTINATION share/man/man1)
endif()

install(FILES README.md docs/objects.md docs/protocol.md DESTINATION share/doc/vek OPTIONAL)
file(GLOB VEK_EXAMPLE_PATCHES ${CMAKE_SOURCE_DIR}/examples/*.vek)
install(FILES ${VEK_EXAMPLE_PATCHES} DESTINATION share/vek/examples)
# The plug-in example that builds against the installed interface.
install(DIRECTORY examples/plugin DESTINATION share/doc/vek/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vek)
set(CPACK_PACKAGE_VERSION ${VEK_VERSION})
set(CPACK_PACKAGE_CONTACT "Vek developers <vek@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Real-time audio engine of a visual dataflow environment for sound and music")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Dependencies come from the binaries; what the engine only loads at run time is recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsndfile1, jackd2")
include(CPack)
