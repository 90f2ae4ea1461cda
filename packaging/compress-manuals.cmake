# Run by CPack on its staging folder before it makes the packages: Debian wants manual pages
# compressed (gzip -9, no name or time stamp, so the package is the same from one build to the
# next), while `make install` puts them in place as they are.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(page IN LISTS staged)
  if(page MATCHES "/share/man/" AND NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9 -n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
