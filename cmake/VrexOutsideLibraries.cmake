# The outside libraries, found once here for every directory.

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)
find_package(nlohmann_json 3 REQUIRED)
# The core library reads the scene document with simdjson first (policy/document_reader.cpp).
find_package(simdjson 3 REQUIRED)

# The framework's policy interpreter, libvrexinterpreter.so.1, chosen here and
# nowhere else (as boundscheck/ chooses its library). Its five functions are
# declared by the core library's own header (vrex_interpreter_api:
# "bridges/vrex_interpreter.h"). The shipped core library links the system's
# interpreter when it is found, otherwise the stand-in target
# vrexinterpreter_standin of testing/interpreter, which is test support and
# never installed. Tests link the stand-in directly and run the shipped
# library against it, never a real interpreter.
add_library(vrex_interpreter_api INTERFACE)
target_include_directories(vrex_interpreter_api INTERFACE ${PROJECT_SOURCE_DIR}/scene-core)
find_library(VREX_INTERPRETER_LIBRARY NAMES vrexinterpreter libvrexinterpreter.so.1)
add_library(vrex_interpreter INTERFACE)
target_link_libraries(vrex_interpreter INTERFACE vrex_interpreter_api)
if(VREX_INTERPRETER_LIBRARY)
  message(STATUS "Using the system's policy interpreter: ${VREX_INTERPRETER_LIBRARY}")
  target_link_libraries(vrex_interpreter INTERFACE ${VREX_INTERPRETER_LIBRARY})
else()
  message(STATUS "libvrexinterpreter.so.1 not found: the core library links the stand-in")
  target_link_libraries(vrex_interpreter INTERFACE vrexinterpreter_standin)
endif()
