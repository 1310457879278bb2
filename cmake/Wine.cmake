# Windows test programs run under wine, in one wine session per test run:
# a prefix inside the build folder and a persistent wineserver, started by
# the test "wine_session_start" and stopped by "wine_session_stop" (a CTest
# fixture). run_under_wine(<test>) makes a test use that session.
set(WINE_PREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
set(WINE_ENVIRONMENT "WINEPREFIX=${WINE_PREFIX_DIR};WINEDEBUG=-all")
set(wine_session ${PROJECT_SOURCE_DIR}/tests/wine/wine-session)

add_test(NAME wine_session_start COMMAND ${wine_session} start)
add_test(NAME wine_session_stop COMMAND ${wine_session} stop)
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")

function(run_under_wine test)
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}")
endfunction()
