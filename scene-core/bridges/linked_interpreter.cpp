/*
 * Gives the shipped library's table of the five linked interpreter functions, built once on first
 * call.
 */
#include "bridges/interpreter_bridge.h"

#include "bridges/vrex_interpreter.h"

namespace zorva::scene {

const InterpreterTable &linkedInterpreter() {
    static const InterpreterTable table{&compileInitPolicy, &deployPolicy, &compileSectionPolicy, &sendPolicy,
                                        &modifyDynamicVariable};
    return table;
}

}  // namespace zorva::scene
