# Install-time helper for install(CODE) blocks that make a file's text when
# installing (the desktop entry, the AppStream metainfo, the changelog).
#
# tamsell_install_text(<folder under the prefix> <file name> <text> [GZIP])
# writes the text under the build folder (gzip -9 -n with GZIP: no time
# stamp, so the same text makes the same file) and installs it from there
# with file(INSTALL), so it gets install()'s modes (0644, folders 0755) and
# not the installer's umask.
function(tamsell_install_text folder name text)
  set(staged "${TAMSELL_INSTALL_STAGING}/${name}")
  file(WRITE "${staged}" "${text}")
  list(FIND ARGN GZIP gzip)  # install scripts run without policies: no IN_LIST
  if(NOT gzip EQUAL -1)
    execute_process(COMMAND gzip -9 -n -f "${staged}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip couldn't compress ${staged}")
    endif()
    set(staged "${staged}.gz")
  endif()
  file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${folder}")
endfunction()
