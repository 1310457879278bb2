# Warnings every target of ours compiles with (GCC and clang, natively and
# for Windows). CMAKE_COMPILE_WARNING_AS_ERROR, set by the CI presets, turns
# them into errors.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wcast-qual -Wformat=2)
