# cmake -DTARGET=<name> -DDIRS=<include directories> -DFORBIDDEN=<folder> -P NoIncludeUnder.cmake
# Fails when one of a target's include directories is under FORBIDDEN.
foreach(dir IN LISTS DIRS)
  cmake_path(IS_PREFIX FORBIDDEN "${dir}" NORMALIZE under)
  if(under)
    message(FATAL_ERROR "${TARGET} reaches ${dir}: a product target includes nothing from ${FORBIDDEN}")
  endif()
endforeach()
