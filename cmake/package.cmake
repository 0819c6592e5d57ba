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
  velmora_package_docs(${doc})
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME velmora-live)
  set(CPACK_PACKAGE_VERSION ${VELMORA_BAKED_VERSION})
  set(CPACK_PACKAGE_VENDOR Velmora)
  set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
  # CPack writes the summary as the synopsis line; the description is the rest,
  # in lines of at most 80 characters.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live user-research interview assistant")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Velmora Live records the computer's output audio and the microphone during\n"
      "an interview, transcribes it live through the Velmora cloud and keeps every\n"
      "turn in a local database shared with the research worker.")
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

# The manual page (help2man from --help of the built binary) and the changelog
# that a Debian package carries, both compressed as Debian wants them.
function(velmora_package_docs doc)
  find_program(HELP2MAN help2man REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(man ${CMAKE_BINARY_DIR}/velmora-live.1.gz)
  add_custom_command(
    OUTPUT ${man}
    COMMAND ${HELP2MAN} --no-info --section=1 --name "live user-research interview assistant"
            --output=${CMAKE_BINARY_DIR}/velmora-live.1 $<TARGET_FILE:velmora-live>
    COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/velmora-live.1
    DEPENDS velmora-live
    COMMENT "Writing the manual page")
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/assets/changelog > ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/assets/changelog)
  add_custom_target(package-docs ALL DEPENDS ${man} ${changelog})
  install(FILES ${man} DESTINATION share/man/man1)
  install(FILES ${changelog} DESTINATION ${doc})
endfunction()
