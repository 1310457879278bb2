# libusb-1.0 for the Windows build: Debian's own source package of the
# version this machine ships, cross-built once into the build folder
# (scripts/build-libusb-windows) and linked dynamically, so that
# libusb-1.0.dll (LGPL-2.1) ships beside our InstrumentUsb.dll with its
# licence. Defines the imported target libusb::libusb and
# LIBUSB_WINDOWS_DLL, LIBUSB_WINDOWS_LICENSE.
set(libusb_dir ${CMAKE_BINARY_DIR}/libusb-windows)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-libusb-windows ${libusb_dir}
  RESULT_VARIABLE libusb_result)
if(NOT libusb_result EQUAL 0)
  message(FATAL_ERROR "libusb-1.0 could not be cross-built for Windows (scripts/build-libusb-windows); "
                      "scripts/setup --tests installs what it needs")
endif()

set(LIBUSB_WINDOWS_DLL ${libusb_dir}/install/bin/libusb-1.0.dll)
set(LIBUSB_WINDOWS_LICENSE ${libusb_dir}/install/COPYING)
add_library(libusb::libusb SHARED IMPORTED GLOBAL)
set_target_properties(libusb::libusb PROPERTIES
  IMPORTED_LOCATION ${LIBUSB_WINDOWS_DLL}
  IMPORTED_IMPLIB ${libusb_dir}/install/lib/libusb-1.0.dll.a
  INTERFACE_INCLUDE_DIRECTORIES ${libusb_dir}/install/include/libusb-1.0)
