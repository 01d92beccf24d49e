# One helper per kind of target, so that every module gets the same
# standard, warnings and include root.
#
#   tm_cc_library(NAME logger SRCS logger.cc DEPS trel::base)
#     -> target tm_logger, alias trel::logger
#   tm_cc_test(NAME logger_test SRCS logger_test.cc DEPS trel::logger [LABELS unit])
#   tm_cc_binary(NAME trelmovan-ingestor SRCS main.cc DEPS ...)

set(TM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The fuzz build uses clang; pragmas that silence a GCC-only warning stay.
  list(APPEND TM_WARNINGS -Wno-unknown-warning-option)
endif()

function(tm_target_defaults target)
  target_compile_options(${target} PRIVATE ${TM_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
endfunction()

function(tm_cc_library)
  cmake_parse_arguments(TM "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(TM_SRCS)
    add_library(tm_${TM_NAME} STATIC ${TM_SRCS})
    tm_target_defaults(tm_${TM_NAME})
    target_link_libraries(tm_${TM_NAME} PUBLIC ${TM_DEPS} PRIVATE ${TM_PRIVATE_DEPS})
  else()
    add_library(tm_${TM_NAME} INTERFACE)
    target_include_directories(tm_${TM_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(tm_${TM_NAME} INTERFACE ${TM_DEPS})
  endif()
  add_library(trel::${TM_NAME} ALIAS tm_${TM_NAME})
endfunction()

function(tm_cc_binary)
  cmake_parse_arguments(TM "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${TM_NAME} ${TM_SRCS})
  tm_target_defaults(${TM_NAME})
  target_link_libraries(${TM_NAME} PRIVATE ${TM_DEPS})
  set_target_properties(${TM_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# Tests labelled "unit" also run under the sanitizer build; "integration"
# tests start real brokers or servers and run in the normal build only.
function(tm_cc_test)
  cmake_parse_arguments(TM "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${TM_NAME} ${TM_SRCS})
  tm_target_defaults(${TM_NAME})
  target_link_libraries(${TM_NAME} PRIVATE ${TM_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT TM_LABELS)
    set(TM_LABELS unit)
  endif()
  if(NOT TM_TIMEOUT)
    set(TM_TIMEOUT 300)
  endif()
  add_test(NAME ${TM_NAME} COMMAND ${TM_NAME})
  if("unit" IN_LIST TM_LABELS)
    # The sanitizer build builds only what it runs.
    if(NOT TARGET unit_tests)
      add_custom_target(unit_tests)
    endif()
    add_dependencies(unit_tests ${TM_NAME})
  endif()
  set_tests_properties(${TM_NAME} PROPERTIES LABELS "${TM_LABELS}" TIMEOUT ${TM_TIMEOUT}
    ENVIRONMENT "TM_SOURCE_DIR=${PROJECT_SOURCE_DIR};TM_BINARY_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:suppressions=${PROJECT_SOURCE_DIR}/tests/ubsan.supp")
endfunction()

function(tm_cc_bench)
  cmake_parse_arguments(TM "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${TM_NAME} ${TM_SRCS})
  tm_target_defaults(${TM_NAME})
  target_link_libraries(${TM_NAME} PRIVATE ${TM_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${TM_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
