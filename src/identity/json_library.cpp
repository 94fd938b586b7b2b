// Boost.JSON is used header-only: its compiled part is built once, here.
#include <boost/json/src.hpp>
