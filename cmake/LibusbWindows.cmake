# libusb-1.0 for the Windows build: the release the script pins (1.0.28, as
# Debian's trixie carries it), cross-built into the build folder
# (scripts/build-libusb-windows) as a build step, not while configuring, and
# linked dynamically, so that libusb-1.0.dll (LGPL-2.1) ships beside our
# InstrumentUsb.dll with its licence. Defines the imported target
# libusb::libusb, which brings the build step with it, and
# LIBUSB_WINDOWS_DLL, LIBUSB_WINDOWS_LICENSE.
set(libusb_dir ${CMAKE_BINARY_DIR}/libusb-windows)
set(LIBUSB_WINDOWS_DLL ${libusb_dir}/install/bin/libusb-1.0.dll)
set(LIBUSB_WINDOWS_LICENSE ${libusb_dir}/install/COPYING)
set(libusb_implib ${libusb_dir}/install/lib/libusb-1.0.dll.a)
set(libusb_include ${libusb_dir}/install/include/libusb-1.0)

add_custom_command(
  OUTPUT ${LIBUSB_WINDOWS_DLL} ${libusb_implib} ${libusb_include}/libusb.h ${LIBUSB_WINDOWS_LICENSE}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-libusb-windows ${libusb_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/build-libusb-windows
  COMMENT "Cross-building libusb-1.0 for Windows from Debian's source package"
  VERBATIM)
add_custom_target(libusb_windows DEPENDS ${LIBUSB_WINDOWS_DLL} ${libusb_implib} ${libusb_include}/libusb.h)

# The include folder must exist when the build is generated.
file(MAKE_DIRECTORY ${libusb_include})
add_library(libusb::libusb SHARED IMPORTED GLOBAL)
set_target_properties(libusb::libusb PROPERTIES
  IMPORTED_LOCATION ${LIBUSB_WINDOWS_DLL}
  IMPORTED_IMPLIB ${libusb_implib}
  INTERFACE_INCLUDE_DIRECTORIES ${libusb_include})
add_dependencies(libusb::libusb libusb_windows)
