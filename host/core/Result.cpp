/*
 * Turns an OS error number into its system message plus the number.
 */
#include "core/Result.h"

#include <system_error>

namespace velmora {

std::string osErrorText(int code) {
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora
