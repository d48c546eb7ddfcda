// The bridge to the policy interpreter library, which the shipped library is
// linked against: deployments call it through a table of its five functions,
// so that tests put fakes in their place.
#pragma once

namespace zorva::scene {

struct InterpreterTable {
    int (*compileInitPolicy)();
    int (*deployPolicy)();
    int (*compileSectionPolicy)(const char *section, const char *policy);
    int (*sendPolicy)();
    int (*modifyDynamicVariable)(const char *name, const char *value, unsigned int type);
};

// The linked library's functions. Defined only in the shipped library's own
// sources (linked_interpreter.cpp), so that the library's internals (and the
// tests, fuzz targets and benchmarks built from them) link without an
// interpreter.
const InterpreterTable &linkedInterpreter();

}  // namespace zorva::scene
