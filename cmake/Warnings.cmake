# Warnings every target of ours compiles with. CMAKE_COMPILE_WARNING_AS_ERROR,
# set by the presets, turns them into errors.
add_library(project_warnings INTERFACE)
if(MSVC)
  target_compile_options(project_warnings INTERFACE /W4)
else()
  target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wcast-qual -Wformat=2)
endif()
