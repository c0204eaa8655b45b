#pragma once

#include <string>

namespace tallywick::core {

// A float as Python's repr() writes it: the shortest round-trip digits, fixed notation
// for decimal exponents from -4 to 15 ("1.0", "1000000000000000.0", "0.0001"), else
// scientific with at least two exponent digits ("1e+16", "1e-05"); "nan", "inf",
// "-inf" for the rest. Stored hashes and identity texts were built from this form.
std::string python_float_repr(double value);

}
