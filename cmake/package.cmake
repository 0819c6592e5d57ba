# Install rules and the Debian package (scripts/package runs CPack over a build
# configured with VELMORA_PACKAGE=ON).

if(VELMORA_PACKAGE)
  # The installed application uses the packaged data directory and the production
  # service unless the build names another channel or service.
  if(VELMORA_BAKED_CHANNEL STREQUAL "")
    set(VELMORA_BAKED_CHANNEL prod)
  endif()
  if(VELMORA_BAKED_API STREQUAL "")
    set(VELMORA_BAKED_API ${VELMORA_PROD_ORIGIN})
    set(VELMORA_BAKED_WEB ${VELMORA_PROD_ORIGIN})
  endif()
endif()

set(VELMORA_PACKAGE_MAINTAINER "Velmora Live maintainers <maintainers@velmora.io>"
    CACHE STRING "Maintainer field of the Debian package")

# Called once the velmora-live target exists.
function(velmora_install_rules)
  set(doc share/doc/velmora-live)
  install(TARGETS velmora-live RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/velmora-live.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/velmora-live.svg DESTINATION share/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${doc})
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${doc} RENAME copyright)

  if(NOT VELMORA_PACKAGE)
    return()  # a developer build is never packaged: it would write into the working directory
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME velmora-live)
  set(CPACK_PACKAGE_VERSION ${VELMORA_BAKED_VERSION})
  set(CPACK_PACKAGE_VENDOR Velmora)
  set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live user-research interview assistant")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Live user-research interview assistant\n"
      " Velmora Live records the computer's output audio and the microphone during an\n"
      " interview, transcribes it live through the Velmora cloud and keeps every turn in\n"
      " a local database shared with the research worker.")
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The libraries the binary links come from dpkg-shlibdeps; ffmpeg is run, not linked.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, xdg-utils")
  include(CPack)
endfunction()
