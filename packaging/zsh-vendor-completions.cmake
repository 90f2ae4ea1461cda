# Run by CPack on its staging folder before it makes the packages. `make install` puts the zsh
# completion in share/zsh/site-functions, which zsh searches under /usr/local; Debian's zsh does
# not search /usr/share/zsh/site-functions but /usr/share/zsh/vendor-completions, the folder for
# the completions that packages ship.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/zsh/site-functions/[^/]+$")
foreach(completion IN LISTS staged)
  get_filename_component(site_functions "${completion}" DIRECTORY)
  get_filename_component(zsh "${site_functions}" DIRECTORY)
  get_filename_component(name "${completion}" NAME)
  file(MAKE_DIRECTORY "${zsh}/vendor-completions")
  file(RENAME "${completion}" "${zsh}/vendor-completions/${name}")
  file(GLOB left "${site_functions}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${site_functions}")
  endif()
endforeach()
