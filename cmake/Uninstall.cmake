# Removes every file an installation put in place, as listed in its
# manifest, and what Python byte-compiled from the package's files
# (__pycache__/NAME.*.pyc beside each NAME.py, whatever the interpreter
# and optimisation level); then the project's own folders, once no file is
# left in them (empty folders inside them go too). Run as
# cmake -DMANIFEST=build/install/installed_files.txt -P.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (run make install first)")
endif()
file(STRINGS "${MANIFEST}" files)

# The installation's root (DESTDIR and the prefix): the deepest folder
# that holds every file. Only folders below it are looked at, wherever it
# is (a stage inside a clone named zelk, say).
list(GET files 0 root)
get_filename_component(root "${root}" DIRECTORY)
foreach(file IN LISTS files)
  string(FIND "${file}" "${root}/" at)
  while(NOT at EQUAL 0 AND NOT root STREQUAL "/" AND NOT root STREQUAL "")
    get_filename_component(root "${root}" DIRECTORY)
    string(FIND "${file}" "${root}/" at)
  endwhile()
endforeach()
if(root STREQUAL "/")
  set(root "")
endif()
string(LENGTH "${root}" root_length)

# The project's own folders: those named zelk and everything below them,
# an LV2 bundle (a folder NAME.lv2, which by LV2's rules belongs to the
# one plugin it holds) and the folder beside a LADSPA library that holds
# its module (NAME_ladspa).
function(add_own_folders file)
  get_filename_component(folder "${file}" DIRECTORY)
  string(SUBSTRING "${folder}" ${root_length} -1 below)
  while(below MATCHES "/zelk(/|$)" OR below MATCHES "/[^/]+\\.lv2$" OR below MATCHES "/ladspa/[^/]+_ladspa$")
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
    string(SUBSTRING "${folder}" ${root_length} -1 below)
  endwhile()
  set(folders "${folders}" PARENT_SCOPE)
endfunction()

set(folders "")
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  add_own_folders("${file}")
  if(file MATCHES "\\.py$")
    get_filename_component(folder "${file}" DIRECTORY)
    get_filename_component(stem "${file}" NAME_WE)
    file(GLOB compiled "${folder}/__pycache__/${stem}.*.pyc")
    foreach(pyc IN LISTS compiled)
      message(STATUS "Removing ${pyc}")
      file(REMOVE "${pyc}")
    endforeach()
    add_own_folders("${folder}/__pycache__/${stem}.pyc")
  endif()
endforeach()
# Deepest first, so that a folder is empty once its subfolders are gone.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB_RECURSE left "${folder}/*")
    if(NOT left)
      message(STATUS "Removing ${folder}/")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
