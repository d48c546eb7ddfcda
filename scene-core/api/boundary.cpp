/*
 * Prints one line for the exception being handled, rethrowing it to tell out-of-memory, standard
 * exceptions and anything else apart.
 */
#include "api/boundary.h"

#include <exception>
#include <new>

#include "common/output.h"

namespace zorva::scene {

void reportCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        printLine("out of memory");
    } catch (const std::exception &e) {
        printLine("unexpected failure: ", e.what());
    } catch (...) {
        printLine("unexpected failure");
    }
}

}  // namespace zorva::scene
