// Boost.JSON's compiled part, built once for the whole program: no other file may include this.
#include <boost/json/src.hpp>
