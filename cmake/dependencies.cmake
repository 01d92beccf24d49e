# Every third-party dependency, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The checks written in Python (scripts/check_layers.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp gmpxx)
# The driver service link: protobuf messages and gRPC (protoc, grpc_cpp_plugin).
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
# The Kafka queue; its mock cluster (rdkafka_mock.h) runs the Kafka tests and tools.
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
find_package(rabbitmq-c REQUIRED)
# Outbound HTTP: platform services' HTTP side.
find_package(CURL REQUIRED)
# Route templates with {name:pattern} variables.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The device-facing HTTP server (Beast/Asio, header-only in 1.74).
find_package(Boost 1.74 REQUIRED)
# Script runtimes: JavaScriptCore's C API; node/npm bundle the script libraries.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
find_program(TM_NODE node REQUIRED)
find_program(TM_NPM npm REQUIRED)
# The spool benchmark measures SQLite beside the spool.
if(TM_BUILD_BENCH)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
endif()
