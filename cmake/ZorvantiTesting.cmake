find_package(GTest REQUIRED)

# zv_add_test([OWN_RUNTIME] NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT <seconds>])
# One GoogleTest executable registered as one ctest entry with a time-out. Tests that need a
# display carry the label "gui" and are run under Xvfb by the test command.
function(zv_add_test)
  cmake_parse_arguments(T "OWN_RUNTIME" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZV_BUNDLE_DIR="${ZORVANTI_BUNDLE_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(environment "LANG=C.UTF-8;GSK_RENDERER=cairo;WEBKIT_DISABLE_COMPOSITING_MODE=1;GTK_A11Y=none;NO_AT_BRIDGE=1")
  if(T_OWN_RUNTIME)
    # Tests that start copies of the application get a runtime folder of their own, so copies that
    # other tests start at the same time never meet at the single-instance lock.
    set(runtime "${PROJECT_BINARY_DIR}/test-runtime/${T_NAME}")
    file(MAKE_DIRECTORY "${runtime}")
    file(CHMOD "${runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    list(APPEND environment "XDG_RUNTIME_DIR=${runtime}")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${environment}")
endfunction()
